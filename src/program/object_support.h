// The shutdown of object support at process exit: the master is destroyed
// with DESTRUCT_CLEANUP and released, and the objects waiting to be
// destructed are destructed.
#pragma once

extern "C" {
// Runs once, on the exit path before the static modules end: exit_master,
// then the pending-destruct queue is drained.
void exit_object_support(void);
}
