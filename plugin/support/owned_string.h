// owned_string.h: ReplaceOwnedString, for the plain C strings an object owns
// (the decoder's names): heap copies made with array new, replaced by freeing
// the old copy first.
#ifndef KVX_PLUGIN_SUPPORT_OWNED_STRING_H_
#define KVX_PLUGIN_SUPPORT_OWNED_STRING_H_

namespace kvx {

// Frees *string (array delete) and sets it to null; then, when `text` is
// given, stores a heap copy of it there. When the copy cannot be allocated
// *string stays null. A null `string` does nothing.
void ReplaceOwnedString(char** string, const char* text);

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_OWNED_STRING_H_
