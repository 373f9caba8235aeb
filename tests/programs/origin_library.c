// The library that origin_child.c finds through $ORIGIN.
const char* OriginLibraryGreeting(void) { return "library found through $ORIGIN\n"; }
