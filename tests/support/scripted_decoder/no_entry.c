/* no_entry.c: a decoder library file that loads but lacks the decoder
 * entry point, for the case of a library with a missing entry point. */
__attribute__((visibility("default"))) int ScriptedNoEntryMarker(void) { return 1; }
