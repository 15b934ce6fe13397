/*
 * qnl-launch: starts an app as its own responsible process.
 *
 *   qnl-launch <executable> [args...]
 *
 * On macOS the app is spawned with responsibility disclaimed, so that the
 * system asks for privacy permissions (camera, microphone, photos, location)
 * in the app's name rather than in the name of the program that started it.
 * Elsewhere it is a plain posix_spawn. SIGTERM, SIGINT and SIGHUP are passed
 * on to the app; the launcher exits with the app's status, or with 128 plus
 * the signal number when the app was killed by a signal.
 */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#ifdef __APPLE__
#include <dlfcn.h>

/* Private system call of macOS 10.14 and later, looked up at run time so
 * that the launcher still starts where it is missing. */
typedef int (*disclaim_fn)(posix_spawnattr_t *attrs, int disclaim);

static int disclaim_responsibility(posix_spawnattr_t *attrs) {
  disclaim_fn fn;
  void *sym = dlsym(RTLD_DEFAULT, "responsibility_spawnattrs_setdisclaim");
  memcpy(&fn, &sym, sizeof fn);
  return fn != NULL && fn(attrs, 1) == 0;
}
#endif

static volatile sig_atomic_t child_pid = 0;

static void pass_on(int sig) {
  pid_t pid = (pid_t)child_pid;
  if (pid > 0) kill(pid, sig);
}

static const int passed_signals[] = {SIGTERM, SIGINT, SIGHUP};
#define PASSED_COUNT (sizeof passed_signals / sizeof passed_signals[0])

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: qnl-launch <executable> [args...]\n");
    return 2;
  }

  /* The signals wait until the app's id is known, so none is lost between
   * the spawn and the handlers taking effect. */
  sigset_t passed, old_mask;
  sigemptyset(&passed);
  for (size_t i = 0; i < PASSED_COUNT; i++) sigaddset(&passed, passed_signals[i]);
  sigprocmask(SIG_BLOCK, &passed, &old_mask);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < PASSED_COUNT; i++) sigaction(passed_signals[i], &sa, NULL);

  posix_spawnattr_t attrs;
  if (posix_spawnattr_init(&attrs) != 0) {
    perror("qnl-launch");
    return 127;
  }
  /* The app starts with the signal mask and dispositions of a fresh
   * process, not with the launcher's. */
  posix_spawnattr_setsigmask(&attrs, &old_mask);
  posix_spawnattr_setsigdefault(&attrs, &passed);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

#ifdef __APPLE__
  if (!disclaim_responsibility(&attrs)) {
    fprintf(stderr, "qnl-launch: can't disclaim responsibility; starting anyway\n");
  }
#endif

  pid_t pid;
  int err = posix_spawn(&pid, argv[1], NULL, &attrs, argv + 1, environ);
  posix_spawnattr_destroy(&attrs);
  if (err != 0) {
    fprintf(stderr, "qnl-launch: %s\n", strerror(err));
    return 127;
  }
  child_pid = (sig_atomic_t)pid;
  sigprocmask(SIG_UNBLOCK, &passed, NULL);

  int status;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}
