// The command line: --host, -p/--port, -d/--debug, -c (repeatable), -h/--help.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace server {

struct Options {
  std::string Host;
  int64_t Port = 0;
  bool Debug = false;
  std::vector<std::string> Configs;
};

// Parses argv. On a parse error the message (and a newline) has already been
// written to standard error; on a help request the help text to standard
// output. Either way the returned error's text is the stop message.
// Errors: the parse error's text, or the help text.
std::pair<Options, errors::Error> ParseFlags(int argc, char** argv);

// The help text for the given program name, descriptions wrapped at width
// columns. ParseFlags uses the terminal width of standard input (80 when it
// is not a terminal).
std::string HelpText(const std::string& program, int width);

}  // namespace server
