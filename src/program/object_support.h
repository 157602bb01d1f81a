// The shutdown of object support at process exit: the master is destroyed
// with DESTRUCT_CLEANUP and released, the objects waiting to be destructed
// are destructed, and the magic index classes and the memory classes are
// released.
#pragma once

extern "C" {
// Runs once, on the exit path before the static modules end: exit_master,
// then the pending-destruct queue is drained, then the magic index classes
// and the kept memory classes go.
void exit_object_support(void);
}
