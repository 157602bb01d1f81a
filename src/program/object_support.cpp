#include "program/object_support.h"

#include "main/master_loading.h"
#include "program/object.h"

extern "C" {

void exit_object_support(void) {
    exit_master();
    destruct_objects_to_destruct();
}
}
