// Loaded into the real program with LD_PRELOAD by the end-to-end tests: it
// stands in front of the calls that let go of WebKit's script-message
// replies and of JavaScriptCore's values and contexts, and writes each one
// to the file named by SHOTHARBOR_RELEASE_CHECK_FILE, saying whether it came
// on the window's thread (the process's first thread). Other processes that
// inherit it (the driver, the page's process) pass straight through.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib-object.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static FILE* report;

__attribute__((constructor)) static void start_checking(void) {
  char name[32] = {0};
  FILE* comm = fopen("/proc/self/comm", "r");
  if (comm == NULL) return;
  const int got = fgets(name, sizeof name, comm) != NULL;
  fclose(comm);
  // The name as the kernel keeps it: cut at 15 characters.
  if (!got || strcmp(name, "shotharbor-desk\n") != 0) return;
  const char* path = getenv("SHOTHARBOR_RELEASE_CHECK_FILE");
  if (path == NULL) return;
  report = fopen(path, "a");
  if (report != NULL) setvbuf(report, NULL, _IOLBF, 0);
}

static void note(const char* what) {
  const long thread = syscall(SYS_gettid);
  fprintf(report, "%s %s\n", thread == getpid() ? "window" : "worker", what);
}

// WebKit comes in with the window library, loaded on its own (not global)
// after us: it is found by name, not as the next definition.
static void* webkit_symbol(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found != NULL) return found;
  void* webkit = dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD);
  return webkit != NULL ? dlsym(webkit, name) : NULL;
}

void webkit_script_message_reply_unref(void* reply) {
  static void (*real)(void*);
  if (real == NULL) real = (void (*)(void*))webkit_symbol("webkit_script_message_reply_unref");
  if (report != NULL) note("WebKitScriptMessageReply");
  real(reply);
}

void g_object_unref(gpointer object) {
  static void (*real)(gpointer);
  if (real == NULL) real = (void (*)(gpointer))dlsym(RTLD_NEXT, "g_object_unref");
  if (report != NULL && object != NULL) {
    const char* type = G_OBJECT_TYPE_NAME(object);
    if (strcmp(type, "JSCValue") == 0 || strcmp(type, "JSCContext") == 0) note(type);
  }
  real(object);
}
