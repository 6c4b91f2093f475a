// Errors from failed system calls, in the platform's own wording.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

// The system's descriptions begin in upper case ("No such file or directory");
// the helper's messages begin in lower case.
inline std::string beginInLowerCase(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// The system's description of an errno value, begun in lower case.
inline std::string systemReason(int errnum) {
  return beginInLowerCase(std::generic_category().message(errnum));
}

// "operation subject: reason", for example "open /a/b: permission denied".
inline Error systemError(std::string_view operation, std::string_view subject, int errnum) {
  std::string text(operation);
  text += ' ';
  text += subject;
  text += ": ";
  text += systemReason(errnum);
  return Error(text);
}
