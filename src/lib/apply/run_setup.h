// The set-up step of a run: the database handle, or a set-up failure that
// tells the operator the real reason.
//
// The handle's own failure says only what it missed ("the configuration
// file is not available", "no database section"); when the configuration
// itself cannot be had, the reason given is the configuration reader's: the
// folders searched, the system's error, or the parser's message with path
// and line.
//
// Throws db::SetupError (as db::database() does); called once at the start
// of every run, from the run's own thread.
#pragma once

#include "db/database.h"

namespace snstock {

db::Database& runDatabase();

}  // namespace snstock
