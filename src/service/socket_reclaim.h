// Freeing the daemon socket path before a newly installed daemon starts: the
// processes holding the socket are asked to end, then forced, and a socket
// file that nobody answers on any more is removed. Whatever else stands at the
// path is never handed to lsof or the signals.
#ifndef VANTLE_SERVICE_SOCKET_RECLAIM_H_
#define VANTLE_SERVICE_SOCKET_RECLAIM_H_

#include "base/error.h"
#include "home/paths.h"
#include "service/service_host.h"

namespace vantle::service {

// Frees paths.Socket (nothing for ""), in the calling process, one step after
// another. The path is first examined without following a link:
//  - nothing there: done;
//  - a directory or any other kind of file than a socket, link or regular
//    file, or an entry that another user owns: refused, naming the path and
//    what stands there; nothing is signalled or removed;
//  - a link or a regular file of the user: nobody is signalled; when a
//    connection through it is answered it is kept ("daemon socket PATH is
//    still answering; ..." as below), otherwise the entry itself is removed
//    (never a link's target);
//  - a socket of the user:
//     1. SIGTERM to every holder the host lists (never the calling process);
//     2. when any was listed, the socket is probed every 100 ms for up to 2 s
//        until it stops answering;
//     3. when it still answers, SIGKILL to the holders listed anew, then
//        probes every 100 ms for up to 1 s more;
//     4. a socket that still answers is kept: "daemon socket PATH is still
//        answering; stop the daemon that serves it and try again";
//     5. otherwise the path is removed (a missing one is fine; another
//        removal failure is returned).
// Signal failures and a missing lsof are silent. When something stood at the
// path, what was done is written to the home's log ("service.daemon_socket_*"
// events).
Status reclaimDaemonSocket(ServiceHost& host, const bus::Paths& paths);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SOCKET_RECLAIM_H_
