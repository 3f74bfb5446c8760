/*
 * Passes the message on unchanged to writeStatusFile, which writes it.
 */
#include "app/status_file.hpp"

#include "app/replace_file.hpp"

namespace tavix {

void ReturnMsg(const std::string& s) { writeStatusFile(s); }

}  // namespace tavix
