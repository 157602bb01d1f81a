/* A string macro whose text says it came from beside the script. */
#define LOCAL_VALUE "from beside the script"
