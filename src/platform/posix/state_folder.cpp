/*
 * Names no state folder, so entering one does nothing; only the configuration folder is fixed.
 */
#include "platform/state_folder.h"

namespace snstock::platform {

std::filesystem::path stateFolder() { return {}; }

std::filesystem::path installedConfigFolder() { return "/etc/snstock"; }

std::string enterStateFolder(bool) { return {}; }

}  // namespace snstock::platform
