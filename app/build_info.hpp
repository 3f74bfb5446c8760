// The version and commit of this build, from the project version and
// `git describe` at build time (cmake/build_info.cmake writes the definitions).
#pragma once

namespace tavix {

// "0.5.0+g682931d", "0.5.0+g682931d.dirty", "0.6" on a tag v0.6.
const char* buildVersion();
// The full commit ("-dirty" with uncommitted changes); empty outside a git checkout.
const char* buildCommit();

}  // namespace tavix
