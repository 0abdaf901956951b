#!/usr/bin/python3
"""FTP server for the update tests: pyftpdlib on 127.0.0.1, a free port written to stdout as
"PORT <n>", every command it receives appended to a log file, and a few misbehaviours on demand.
Strict where servers may be: CWD needs an argument."""
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="kovix")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--log", required=True)
    parser.add_argument("--refuse-size", action="store_true")
    parser.add_argument("--size-text")
    parser.add_argument("--long-cwd-reply", type=int, default=0)
    parser.add_argument("--rate", type=int, default=0, help="bytes per second of every transfer")
    parser.add_argument("--refuse-quit", action="store_true")
    parser.add_argument("--cut-after", type=int, help="RETR sends this many bytes, then 226")
    parser.add_argument("--silent-at", help="answers nothing from this command on (greeting: at all)")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    authorizer.add_anonymous(args.root, perm="elr")

    class Handler(FTPHandler):
        silent = args.silent_at == "greeting"

        def handle(self):
            if self.silent:
                self.on_connect()
            else:
                super().handle()

        def pre_process_command(self, line, cmd, arg):
            with open(args.log, "a") as log:
                log.write(line + "\n")
            self.silent = self.silent or cmd == args.silent_at
            if self.silent:
                return
            if cmd == "CWD" and not arg:
                self.respond("501 Syntax error: command needs an argument.")
                return
            return super().pre_process_command(line, cmd, arg)

        def ftp_QUIT(self, line):
            if args.refuse_quit:
                self.respond("550 Not closing now.")
                self.close_when_done()
            else:
                super().ftp_QUIT(line)

        def ftp_SIZE(self, path):
            if args.refuse_size:
                self.respond("550 SIZE not allowed here.")
            elif args.size_text is not None:
                self.respond("213 " + args.size_text)
            else:
                super().ftp_SIZE(path)

        def ftp_RETR(self, file):
            if args.cut_after is None:
                return super().ftp_RETR(file)
            with open(file, "rb") as content:
                self.push_dtp_data(content.read(args.cut_after), cmd="RETR")
            return file

        def ftp_CWD(self, path):
            if args.long_cwd_reply:
                self.push("250 " + "x" * args.long_cwd_reply + "\r\n")
            else:
                super().ftp_CWD(path)

    Handler.authorizer = authorizer
    Handler.banner = "Kovix test server ready."
    Handler.auth_failed_timeout = 0
    Handler.passive_ports = None
    if args.rate:
        # The data keeps flowing: a tenth of the rate every tenth of a second, where the
        # library's own throttle would pause for up to two seconds at a time.
        class SteadyDTPHandler(ThrottledDTPHandler):
            read_limit = args.rate
            write_limit = args.rate
            ac_out_buffer_size = 1024

            def _throttle_bandwidth(self, len_chunk, max_speed):
                self._datacount += len_chunk
                if self._datacount < max_speed / 10:
                    return
                self._datacount = 0

                def unsleep():
                    self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

                self.del_channel()
                self._cancel_throttler()
                self._throttler = self.ioloop.call_later(0.1, unsleep, _errback=self.handle_error)

        Handler.dtp_handler = SteadyDTPHandler

    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    import logging
    logging.disable(logging.CRITICAL)
    sys.exit(main())
