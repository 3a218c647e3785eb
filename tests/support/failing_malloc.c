/* A preloaded allocator for the end-to-end tests: counts the allocations of the C library's
 * functions and, from the one numbered KOVRA_FAIL_ALLOC_FROM (1-based) on, fails every one, as a
 * process whose memory has run out sees it. Without that variable nothing fails; the count is
 * then written to the file named by KOVRA_ALLOC_COUNT_FILE at exit, so that a test knows how
 * many allocations a command makes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static unsigned long calls;
static unsigned long failFrom;  /* 0: never */
static int configured;

static int fails(void) {
  if (!configured) {
    /* getenv and strtoul allocate nothing. */
    const char* from = getenv("KOVRA_FAIL_ALLOC_FROM");
    failFrom = from ? strtoul(from, NULL, 10) : 0;
    configured = 1;
  }
  ++calls;
  if (failFrom == 0 || calls < failFrom) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }
void* realloc(void* p, size_t size) { return fails() ? NULL : __libc_realloc(p, size); }
void* memalign(size_t alignment, size_t size) {
  return fails() ? NULL : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((destructor)) static void reportCount(void) {
  const char* path = getenv("KOVRA_ALLOC_COUNT_FILE");
  if (!path) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%lu\n", calls);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) { /* the test sees no count */ }
  close(fd);
}
