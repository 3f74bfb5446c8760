// The status file "ReturnMsg.txt": one message, rewritten whole each time.
#pragma once

#include <string>

namespace tavix {

// Writes exactly the text s (no line end added). Throws Failure when the file
// cannot be written.
void ReturnMsg(const std::string& s);

}  // namespace tavix
