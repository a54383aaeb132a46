// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the tool by tests: a handler for SIGUSR1, installed
 * without SA_RESTART. A signal whose action is the default never makes a
 * blocking call fail (the kernel restarts it, also after SIGSTOP and
 * SIGCONT); a handled one makes poll() fail with EINTR. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <string.h>

static void
on_signal (int signo)
{
  (void) signo;
}

__attribute__ ((constructor)) static void
install_handler (void)
{
  struct sigaction action;

  memset (&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset (&action.sa_mask);
  sigaction (SIGUSR1, &action, NULL);
}
