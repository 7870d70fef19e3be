// The reason phrases of the status line ("404 Not Found").
#pragma once

namespace web {

// The phrase for a status code, nullptr for a code without one (the status
// line then reads "status code N").
const char* ReasonPhrase(int code);

}  // namespace web
