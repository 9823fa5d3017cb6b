/*
 * Returns the server URL and certificate pin compiled in as macros.
 */
#include "base/buildinfo.hpp"

namespace base {

std::string_view defaultServerURL() { return VELMORA_DEFAULT_SERVER_URL; }
std::string_view defaultServerPin() { return VELMORA_DEFAULT_SERVER_PIN; }

}  // namespace base
