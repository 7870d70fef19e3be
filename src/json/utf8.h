// Well-formed UTF-8 in JSON texts: finding where it breaks, and mending
// what the readers would otherwise refuse or pass on broken (bytes that
// start no character, \u escapes of half a surrogate pair), each as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// Length of the well-formed UTF-8 sequence that starts with the non-ASCII
// byte s[i], or 0 when that byte starts none: a bad lead byte, a sequence
// cut short, a continuation byte missing, an overlong form, a surrogate or
// a code point past U+10FFFF.
size_t UTF8SeqLen(std::string_view s, size_t i);

// Position of the first byte from `i` on that is not part of well-formed
// UTF-8, or s.size(). Long ASCII runs (megabytes of base64) are skipped a
// vector at a time.
size_t ValidUpTo(std::string_view s, size_t i);

// `s` with every byte that starts no well-formed UTF-8 sequence replaced by
// U+FFFD, the scan going on with the next byte; `bad` is the first such
// byte (ValidUpTo(s, 0)).
std::string RepairUTF8(std::string_view s, size_t bad);

// A \u escape of half a surrogate pair names no character, and Boost's
// parser refuses the whole document for it. Writes `s` into `out` with each
// such escape turned into \ufffd (the same length, so offsets stay), the way
// broken UTF-8 becomes U+FFFD; false, with `out` empty, when there is none.
bool MendSurrogates(std::string_view s, std::string& out);

// MendSurrogates for the escapes in [from, to) only, so that a caller can
// pass over stretches it knows hold none. `out` is made a copy of `s` at the
// first one and mended in place from then on (a non-empty `out` is taken to
// be that copy already); false when `out` is still empty.
bool MendSurrogates(std::string_view s, size_t from, size_t to, std::string& out);

}  // namespace json
