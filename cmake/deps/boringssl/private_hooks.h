/* Included ahead of BoringSSL's crypto/mem.c. Its optional allocator hooks
 * (weak references, null unless defined) are meant for a program that links
 * its own allocator statically; declared hidden here, they can only ever bind
 * inside the library that contains this BoringSSL, never to a function of
 * that name in another library loaded into the process. Undefined, they stay
 * null as before, and the library imports no symbol for them. */
#include <stddef.h>

__attribute__((visibility("hidden"))) void sdallocx(void* ptr, size_t size, int flags);
__attribute__((visibility("hidden"))) void* OPENSSL_memory_alloc(size_t size);
__attribute__((visibility("hidden"))) void OPENSSL_memory_free(void* ptr);
__attribute__((visibility("hidden"))) size_t OPENSSL_memory_get_size(void* ptr);
