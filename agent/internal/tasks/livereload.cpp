// Live reload: the website's dev command runs inside a restart loop. The
// agent's dev-watch creates the restart flag when the site's code changed;
// the loop then stops the command's whole process tree, clears the port,
// removes the flag (telling dev-watch the restart has begun) and starts the
// command again.
#include <string>

#include "agent/internal/tasks/devtasks.h"

namespace quenlor::tasks {

std::string liveReloadLoop(const std::string& command, int port, bool terminal) {
  const std::string tick = SleepCmd(0.5);
  std::string s = "while :; do (\n" + command + "\n) </dev/null & QLC=$!; QLK=0; QLT=; ";
  s += "while kill -0 \"$QLC\" 2>/dev/null; do if [ -e \"$QLRS\" ]; then if [ \"$QLK\" -eq 0 ]; then ";
  s += "if case \"$(uname -s 2>/dev/null)\" in MINGW*|MSYS*|CYGWIN*) true ;; *) false ;; esac; then "
       "QLW=$(cat \"/proc/$QLC/winpid\" 2>/dev/null); if [ -n \"$QLW\" ]; then "
       "MSYS2_ARG_CONV_EXCL='*' taskkill /F /T /PID \"$QLW\" >/dev/null 2>&1; fi; ";
  s += "else QLT=$(ps -A -o pid= -o ppid= 2>/dev/null | awk -v root=\"$QLC\" "
       "'{ p[NR]=$1; q[NR]=$2 } END { s[root]=1; g=1; while (g) { g=0; for (i=1; i<=NR; i++) "
       "if (!(p[i] in s) && (q[i] in s)) { s[p[i]]=1; g=1 } } o=\"\"; for (k in s) o=o (o==\"\" ? \"\" : \" \") k; "
       "print o }'); [ -n \"$QLT\" ] || QLT=$QLC; kill $QLT 2>/dev/null; fi; ";
  s += KillPortListeners(port) + "; fi; ";
  s += "QLK=$((QLK+1)); if [ \"$QLK\" -ge 20 ]; then kill -9 $QLT \"$QLC\" 2>/dev/null; fi; fi; " + tick + "; done; ";
  s += "wait \"$QLC\"; QENRC=$?; ";
  s += "if [ -e \"$QLRS\" ]; then rm -f \"$QLRS\"; continue; fi; ";
  s += "ql_pf_stop; printf '\\n__QUENLOR_EXIT__ %s\\n' \"$QENRC\"; ";
  if (terminal) {
    s += "QLN=0; while [ ! -e \"$QLRS\" ] && [ \"$QLN\" -lt 1200 ]; do " + tick +
         "; QLN=$((QLN+1)); done; if [ -e \"$QLRS\" ]; then rm -f \"$QLRS\"; continue; fi; ";
  }
  s += "break; done; rm -f \"$QLRS\"; exit \"$QENRC\"";
  return s;
}

}  // namespace quenlor::tasks
