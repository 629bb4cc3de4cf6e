// Registering and removing the Windows service from the command line
// (`snstock.exe --install-service`, `--uninstall-service`); the MSI runs the
// same two commands, so both ways of deploying leave the same service.
//
// installService():
//   - creates or updates the service "snstock": this exe, no arguments;
//     account NT SERVICE\snstock (a virtual account: least privilege, and
//     the computer's account on the network, for an integrated SQL Server
//     login); automatic start, delayed; failure actions restart it (5 s, 5 s,
//     30 s; the count resets after a day), also when it stops with an error
//     status, as systemd's Restart=on-failure does;
//   - registers "snstock" as an event source of the Application log, with
//     this exe as its message file;
//   - creates the state folder (state_folder.h) when missing and sets its
//     ACL to Administrators and the service account only (the configuration
//     may hold passwords), inherited by everything inside;
//   - starts the service when a configuration file (any of `configNames`,
//     the names the configuration search tries) is in the state folder; otherwise says
//     how to configure and start it. A start that fails is said on `err`
//     but is no failure of the installation: the service is in place, and an
//     installer does not undo an upgrade because the service cannot start.
//   A setting the system does not know (wine lacks some levels of
//   ChangeServiceConfig2W) is said and skipped.
// uninstallService(): stops the service when it runs (waiting for it to
// stop), removes it and its event source; the state folder with the
// configuration, archive, journal and log stays. A service that is not
// installed is not an error.
//
// Both write what they did to `out` and what failed to `err`, and return the
// process's exit status: 0 done, 1 failed (for example without an
// administrator's rights). On Linux both say that the package's systemd
// unit is the service there, and return 2.
#pragma once

#include <ostream>
#include <span>

namespace snstock::platform {

int installService(std::span<const char* const> configNames, std::ostream& out, std::ostream& err);
int uninstallService(std::ostream& out, std::ostream& err);

}  // namespace snstock::platform
