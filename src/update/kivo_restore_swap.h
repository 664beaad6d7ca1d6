// Putting a restored data directory in place all at once.
//
// The restored tree is built beside the data directory, on the same file
// system, and exchanged with it by rename: at every moment the data
// directory's path names either the old tree or the restored one. A marker
// file in the restored tree tells, after a kill, on which side of the
// exchange the host stopped; kivo_restore_swap_recover() at the next start
// finishes a swap that happened (removes the old tree) or undoes one that did
// not (removes the restored tree). The old tree is removed only once the new
// one is in place.
#pragma once

#include <string>

// Where a restored tree is assembled before the swap (beside the data dir).
std::string kivo_restore_swap_staging();

// Completes the tree `fresh` (on the data directory's file system) with what
// the host keeps across a restore — every entry of the current data directory
// that the backup does not carry, linked, not copied; the "data" directory
// and the top-level "sqlite2*" files are the backup's alone — then swaps it
// in. `fresh` is consumed. 0 or -1; on -1 the data directory is as it was.
[[nodiscard]] int kivo_restore_swap_install(const std::string& fresh);

// Finishes or undoes a swap a kill interrupted. Run at start-up before the
// data directory is read. 1 when something was finished or undone, else 0.
int kivo_restore_swap_recover();
