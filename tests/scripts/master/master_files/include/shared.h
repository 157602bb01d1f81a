/* A string macro whose text tells which directory supplied it. */
#define SHARED_VALUE "from the include path"
