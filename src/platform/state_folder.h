// The service's state folder on Windows: %ProgramData%\snstock. The service
// works there (the Service Control Manager starts every service in the
// system folder, System32), and the archive, the journal, a relative log
// folder and the configuration search are resolved from it, as
// /var/lib/snstock is on Linux through the systemd unit.
//
// An administrator's console opens in the system folder as well, so a
// command started there (`snstock.exe --check`, `--report`, `--recover`)
// moves into the state folder too and finds what the service works on.
// Started in any other folder, the process stays where it is, as on Linux.
//
// Stateless; call from main before any other thread starts (it changes the
// process's working folder).
#pragma once

#include <filesystem>
#include <string>

namespace snstock::platform {

// %ProgramData%\snstock on Windows; empty on Linux, where the systemd unit
// sets the working folder.
std::filesystem::path stateFolder();

// Where an installation keeps its configuration, searched after the working
// and the program's folders: /etc/snstock on Linux (the package's), the
// state folder on Windows (the installer's).
std::filesystem::path installedConfigFolder();

// Windows: enters the state folder when `service` is true (a missing folder
// is created) or when the working folder is the system or the Windows
// folder (then only when the state folder exists). Returns what went wrong,
// empty when nothing did. Linux: does nothing.
std::string enterStateFolder(bool service);

}  // namespace snstock::platform
