/* Preloaded into every process of the sanitized run, after the sanitizer
 * runtimes: the interpreter's arenas, among them the stack of frames each
 * thread runs on, come from malloc rather than mmap.
 *
 * LeakSanitizer looks for pointers in the heap, the stacks, the registers
 * and the globals, not in memory mapped by hand. So an object that only a
 * running frame's local variable refers to looked leaked, and a test
 * process's check found a few such objects every time, among them a frame
 * object that an import left behind. On the heap, those frames are scanned
 * too, and a leak reported in a test process is memory nothing refers to.
 *
 * A process without the interpreter (a compiler, a shell tool) has no
 * PyObject_SetArenaAllocator to find and is left as it is. With
 * PYTHONMALLOC=malloc nothing else asks for arenas. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

typedef struct {
    void *ctx;
    void *(*alloc)(void *ctx, size_t size);
    void (*free)(void *ctx, void *ptr, size_t size);
} ArenaAllocator; /* PyObjectArenaAllocator */

static void *arena_alloc(void *ctx, size_t size) {
    (void)ctx;
    return malloc(size);
}

static void arena_free(void *ctx, void *ptr, size_t size) {
    (void)ctx;
    (void)size;
    free(ptr);
}

static ArenaAllocator on_the_heap = {NULL, arena_alloc, arena_free};

__attribute__((constructor)) static void arenas_on_the_heap(void) {
    void (*set)(ArenaAllocator *);
    *(void **)&set = dlsym(RTLD_DEFAULT, "PyObject_SetArenaAllocator");
    if (set)
        set(&on_the_heap);
}
