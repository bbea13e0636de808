#!/usr/bin/python3
"""End-to-end benchmark of the tunnel, run by scripts/bench once the namespaces and the
cipher-independent peers (nginx, iperf3 -s, dnsmasq, the TCP sink) are up.

Per cipher it starts an ss-server, one ss-tunnel per destination port and `VpnExtension run` with an
ss:// key, then measures each case on three paths, interleaved round by round with the order of the
paths rotated each round:

  kernel     the app namespace talks to the server's veth address directly (no proxy at all);
  ss-tunnel  shadowsocks-libev's ss-tunnel in the app namespace, clients on 127.0.0.1;
  tunnel     the app namespace talks to the destination behind the TUN of VpnExtension.

VpnExtension stays up for the whole block of one cipher so that starting it costs no round; the
kernel path reaches the server's veth address, which lies in a range the tunnel always excludes,
so its traffic never enters the TUN (checked with `ip route get` before measuring).
"""
import argparse
import base64
import json
import os
import secrets
import select
import signal
import statistics
import subprocess
import sys
import time

import xray_bench

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.join(HERE, "clients.py")
PY = "/usr/bin/python3"
CLK_TCK = os.sysconf("SC_CLK_TCK")
SCENARIOS = ("throughput", "connrate", "latency", "dns", "memory", "awg", "xray")

# The "awg" scenario's WireGuard addresses: the server's wireguard-go, the wireguard-go client and
# our device (VpnExtension with a .conf profile).
AWG_SERVER, AWG_WGCLIENT, AWG_OURS, AWG_PORT = "10.78.0.1", "10.78.0.2", "10.78.0.3", 51830

# Destination ports on the server side and the ss-tunnel listening port in the app namespace.
PORTS = {"iperf": (5201, 15201), "http": (80, 10080), "dns": (53, 10053), "sink": (9000, 19000)}


class Bench:
    def __init__(self, a):
        self.a = a
        self.procs = []
        self.rows = []
        self.memory = {}
        self.notes = []
        self.loadavg_start = os.getloadavg()
        self.logs = os.path.join(a.work, "logs")
        os.makedirs(self.logs, exist_ok=True)

    # ---- processes -------------------------------------------------------------------------

    def spawn(self, ns, argv, log, stdin=None, stdout=None):
        logf = open(os.path.join(self.logs, log), "ab")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=stdin,
                             stdout=stdout if stdout is not None else logf, stderr=logf,
                             start_new_session=True)
        p.logname = os.path.join(self.logs, log)
        self.procs.append(p)
        self.write_pids()
        return p

    def write_pids(self):
        # scripts/bench stops whatever is listed here if this driver dies before its own clean-up;
        # the list holds only live children, so no recycled process id is ever signalled.
        path = os.path.join(self.a.work, "pids")
        with open(path + ".new", "w") as f:
            f.write("".join("%d\n" % p.pid for p in self.procs))
        os.replace(path + ".new", path)

    def stop(self, p, sig=signal.SIGTERM, wait=15):
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        if p in self.procs:
            self.procs.remove(p)
            self.write_pids()

    def stop_all(self):
        for p in list(reversed(self.procs)):
            self.stop(p)

    def udp_rcvbuf_errors(self):
        """UDP datagrams dropped for a full receive buffer, both namespaces together."""
        total = 0
        for ns in (self.a.app, self.a.srv):
            r = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"],
                               capture_output=True, text=True, timeout=10)
            rows = [l.split() for l in r.stdout.splitlines() if l.startswith("Udp:")]
            if len(rows) >= 2 and "RcvbufErrors" in rows[0]:
                total += int(rows[1][rows[0].index("RcvbufErrors")])
        return total

    def in_app(self, argv, timeout):
        return subprocess.run(["ip", "netns", "exec", self.a.app] + argv, capture_output=True,
                              text=True, timeout=timeout)

    # ---- per-cipher peers ------------------------------------------------------------------

    def write_private(self, name, text):
        path = os.path.join(self.a.work, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path

    def start_cipher(self, cipher, index):
        """ss-server, the ss-tunnels and VpnExtension for one cipher; passwords stay in 0600 files."""
        a = self.a
        password = secrets.token_urlsafe(18)
        port = 8388 + index
        common = {"password": password, "method": cipher, "timeout": 600, "no_delay": True}
        srv = dict(common, server=a.proxy, server_port=port, mode="tcp_and_udp")
        cfg = self.write_private("ss-server-%s.json" % cipher, json.dumps(srv))
        ss = self.spawn(a.srv, ["ss-server", "-c", cfg], "ss-server-%s.log" % cipher)
        tunnels = {}
        for name, (dport, lport) in PORTS.items():
            c = dict(common, server=a.proxy, server_port=port, local_address="127.0.0.1",
                     local_port=lport, tunnel_address="%s:%d" % (a.dest, dport),
                     mode="tcp_and_udp" if name == "dns" else "tcp_only")
            cfg = self.write_private("ss-tunnel-%s-%s.json" % (cipher, name), json.dumps(c))
            tunnels[name] = self.spawn(a.app, ["ss-tunnel", "-c", cfg],
                                       "ss-tunnel-%s-%s.log" % (cipher, name))
        userinfo = base64.urlsafe_b64encode(("%s:%s" % (cipher, password)).encode()).decode()
        key = "ss://%s@%s:%d" % (userinfo.rstrip("="), a.proxy, port)
        profile = self.write_private(
            "profile-%s.json" % cipher,
            json.dumps({"id": "bench", "transport": {"transport": key},
                        "includeAllNetworks": False, "excludeLocalNetworks": False,
                        "options": {"is-on-demand": 0}}))
        self.wait_listening(a.srv, "%s:%d" % (a.proxy, port))
        for name, (_, lport) in PORTS.items():
            self.wait_listening(a.app, "127.0.0.1:%d" % lport)
        ext = self.start_ext(cipher, profile)
        return ss, tunnels, ext

    def wait_listening(self, ns, addr, limit=10.0):
        end_by = time.monotonic() + limit
        while time.monotonic() < end_by:
            r = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Htln"], capture_output=True,
                               text=True, timeout=10)
            if any(addr in line for line in r.stdout.splitlines()):
                return
            time.sleep(0.1)
        raise RuntimeError("nothing listens on %s in %s" % (addr, ns))

    def start_ext(self, cipher, profile):
        a = self.a
        d = os.path.join(a.work, "ext-" + cipher)
        os.makedirs(d, mode=0o700, exist_ok=True)
        log = "vpnextension-%s.log" % cipher
        ext = self.spawn(a.app, [a.ext, "run", "--profile", profile,
                                 "--data-dir", os.path.join(d, "data"),
                                 "--state-dir", os.path.join(d, "state"), "--dns", "resolvconf",
                                 "--probe-url", "http://%s/generate_204" % a.dest,
                                 "--probe-resolver", "%s:53" % a.dest], log)
        end_by = time.monotonic() + 30
        while time.monotonic() < end_by:
            with open(ext.logname, errors="replace") as f:
                if "the tunnel is up" in f.read():
                    break
            if ext.poll() is not None:
                break
            time.sleep(0.1)
        with open(ext.logname, errors="replace") as f:
            text = f.read()
        if "the tunnel is up" not in text:
            raise RuntimeError("VpnExtension did not come up:\n" + text[-3000:])
        self.check_routes()
        return ext

    def check_routes(self):
        """The kernel path must stay off the TUN and the tunnel path must go into it."""
        a = self.a
        direct = self.in_app(["ip", "route", "get", a.direct], 10).stdout
        tunneled = self.in_app(["ip", "route", "get", a.dest], 10).stdout
        if "vltun0" in direct or "vltun0" not in tunneled:
            raise RuntimeError("unexpected routes: kernel path %r, tunnel path %r"
                               % (direct.strip(), tunneled.strip()))

    # ---- figures from /proc ----------------------------------------------------------------

    @staticmethod
    def rss_kib(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    @staticmethod
    def rss_by_kind(pid):
        """Resident KiB by kind of mapping: the main heap, the program's own (its data and bss
        among them: lwIP's static pools), other anonymous memory (thread arenas, stacks), the
        rest (shared libraries). Tells fragmented heap from touched static pools after a close."""
        out = {"heap": 0, "program": 0, "anon": 0, "other": 0}
        exe = os.path.realpath("/proc/%d/exe" % pid)
        kind, last_prog_end = "other", None
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    start, end = (int(x, 16) for x in head[0].split("-"))
                    name = head[5] if len(head) > 5 else ""
                    if name == "[heap]":
                        kind = "heap"
                    elif name == exe:
                        kind, last_prog_end = "program", end
                    elif not name:
                        # The bss follows the program's last mapping directly.
                        kind = "program" if start == last_prog_end else "anon"
                    else:
                        kind = "other"
                elif head[0] == "Rss:":
                    out[kind] += int(head[1])
        return out

    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the whole line; here the line starts at field 3.
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    @staticmethod
    def fd_count(pid):
        return len(os.listdir("/proc/%d/fd" % pid))

    # ---- scenarios -------------------------------------------------------------------------

    def target(self, path, kind):
        """Host and port a client uses on a path."""
        dport, lport = PORTS[kind]
        if path == "kernel":
            return self.a.direct, dport
        if path == "ss-tunnel":
            return "127.0.0.1", lport
        if path == "wireguard-go":
            return AWG_SERVER, dport
        if path == "v2ray":
            return "127.0.0.1", xray_bench.LOCAL_PORTS[kind]
        return self.a.dest, dport

    def iperf(self, path, streams, download, watch_pid):
        host, port = self.target(path, "iperf")
        argv = ["iperf3", "-c", host, "-p", str(port), "-t", str(self.a.seconds), "-P",
                str(streams), "-J", "--forceflush"] + (["-R"] if download else [])
        cpu0 = self.cpu_seconds(watch_pid) if watch_pid else None
        try:
            r = self.in_app(argv, self.a.seconds + 30)
        except subprocess.TimeoutExpired:
            return {"error": "iperf3 timed out"}
        cpu1 = self.cpu_seconds(watch_pid) if watch_pid else None
        try:
            j = json.loads(r.stdout)
        except ValueError:
            return {"error": "iperf3: " + (r.stderr or r.stdout)[-300:]}
        if "error" in j:
            return {"error": "iperf3: " + j["error"]}
        recv = j["end"]["sum_received"]
        res = {"value": recv["bits_per_second"] / 1e9, "bytes": recv["bytes"]}
        if cpu0 is not None and recv["bytes"] > 0:
            res["cpu_s_per_gb"] = (cpu1 - cpu0) / (recv["bytes"] / 1e9)
        return res

    def client(self, mode, path, kind, extra, timeout):
        host, port = self.target(path, kind)
        argv = [PY, CLIENTS, mode, host, str(port)] + extra
        try:
            r = self.in_app(argv, timeout)
        except subprocess.TimeoutExpired:
            return {"error": mode + " client timed out"}
        try:
            res = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"error": mode + ": " + r.stderr[-300:]}
        if not res.get("complete"):
            res["error"] = res.get("error") or "incomplete"
        elif res.get("failed") or res.get("lost") or res.get("bad"):
            # The rate already counts only answered requests; the misses are kept for the record.
            res["warning"] = res.pop("error", "") or "some requests failed"
        else:
            res.pop("error", None)
        return res

    def cases(self, cipher, primary):
        only = self.a.only
        out = []
        for streams in (1, 8) if "throughput" in only else ():
            for download in (False, True):
                name = "%d stream%s %s" % (streams, "" if streams == 1 else "s",
                                           "download" if download else "upload")
                out.append(("tcp throughput", name, "Gbit/s", "higher",
                            lambda path, pid, st=streams, dl=download: self.iperf(path, st, dl, pid)))
        if primary and "connrate" in only:
            n = self.a.conns
            out.append(("connection rate", "HTTP/1.0, new connection each", "conn/s", "higher",
                        lambda path, pid: self.client(
                            "connrate", path, "http",
                            ["--count", str(n), "--workers", "8", "--deadline", "60"], 90)))
        if primary and "latency" in only:
            m = self.a.requests
            out.append(("latency", "kept-alive HTTP/1.1", "ms", "lower",
                        lambda path, pid: self.client(
                            "latency", path, "http", ["--count", str(m), "--deadline", "60"], 90)))
        if primary and "dns" in only:
            k = self.a.queries
            out.append(("dns over udp", "A queries, window 8", "queries/s", "higher",
                        lambda path, pid: self.client(
                            "dns", path, "dns",
                            ["--count", str(k), "--window", "8", "--deadline", "60"], 90)))
        return out

    def run_rounds(self, cipher, primary, tunnels, ext):
        paths = ["kernel", "ss-tunnel", "tunnel"]
        cases = self.cases(cipher, primary)
        samples = {(c[0], c[1]): {p: [] for p in paths} for c in cases}
        for rnd in range(self.a.rounds):
            order = paths[rnd % 3:] + paths[:rnd % 3]
            for scenario, case, unit, better, fn in cases:
                for path in order:
                    if ext.poll() is not None:
                        raise RuntimeError("VpnExtension exited during the run (status %s)"
                                           % ext.returncode)
                    pid = None
                    if path == "tunnel":
                        pid = ext.pid
                    elif path == "ss-tunnel" and scenario == "tcp throughput":
                        pid = tunnels["iperf"].pid
                    res = fn(path, pid)
                    samples[(scenario, case)][path].append(res)
                    shown = res.get("value", res.get("p99"))
                    print("  [%s] round %d/%d %-15s %-24s %-9s %s" % (
                        cipher, rnd + 1, self.a.rounds, scenario, case, path,
                        "%.3f" % shown if shown is not None and not res.get("error")
                        else "FAILED: " + str(res.get("error"))), flush=True)
        for scenario, case, unit, better, _ in cases:
            s = samples[(scenario, case)]
            if scenario == "latency":
                for q in ("p50", "p99"):
                    self.add_row(scenario, case + " " + q, cipher, unit, better,
                                 {p: [r.get(q) if not r.get("error") else None for r in s[p]]
                                  for p in paths}, s)
            else:
                self.add_row(scenario, case, cipher, unit, better,
                             {p: [r.get("value") if not r.get("error") else None for r in s[p]]
                              for p in paths}, s)
            if scenario == "tcp throughput":
                self.add_row("cpu per GB", case, cipher, "CPU s/GB", "lower",
                             {p: [r.get("cpu_s_per_gb") if not r.get("error") else None
                                  for r in s[p]] for p in ("ss-tunnel", "tunnel")})

    def add_row(self, scenario, case, cipher, unit, better, values, runs=None):
        """One table row: per path the samples, their median, min and max, and every client's
        own answer (counts, failures) for the record."""
        paths = {}
        for p, vals in values.items():
            good = [v for v in vals if v is not None]
            paths[p] = {"samples": vals,
                        "median": statistics.median(good) if good else None,
                        "min": min(good) if good else None,
                        "max": max(good) if good else None}
            if runs:
                paths[p]["runs"] = runs[p]
        ratios = {}
        t = paths.get("tunnel", {}).get("median")
        for ref in ("ss-tunnel", "v2ray", "kernel", "wireguard-go"):
            r = paths.get(ref, {}).get("median")
            if t is not None and r:
                ratios["tunnel/" + ref] = t / r
        self.rows.append({"scenario": scenario, "case": case, "cipher": cipher, "unit": unit,
                          "better": better, "paths": paths, "ratios": ratios})

    def wait_closed(self, pid, base_fds, limit=30.0):
        """After the client closes: wait until the sink holds nothing and the process's
        descriptors are back to where they were before the connections opened."""
        end_by = time.monotonic() + limit
        sink_port = PORTS["sink"][0]
        while time.monotonic() < end_by:
            r = subprocess.run(["ip", "netns", "exec", self.a.srv, "ss", "-Htn", "state",
                                "established", "( sport = :%d )" % sink_port],
                               capture_output=True, text=True, timeout=10)
            if not r.stdout.strip() and self.fd_count(pid) <= base_fds:
                # Two timer ticks of the stack so that closing states finish freeing.
                time.sleep(0.6)
                return True
            time.sleep(0.2)
        return False

    def memory_scenario(self, path, pid, cipher):
        """RSS idle, with N idle TCP connections held open, and after they close (twice)."""
        a = self.a
        host, port = self.target(path, "sink")
        holder = self.spawn(a.app, [PY, CLIENTS, "hold", host, str(port), "--deadline", "240"],
                            "hold-%s.log" % path, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def ask(cmd, limit=180.0):
            holder.stdin.write((cmd + "\n").encode())
            holder.stdin.flush()
            r, _, _ = select.select([holder.stdout], [], [], limit)
            if not r:
                raise RuntimeError("the connection holder did not answer %r" % cmd)
            line = holder.stdout.readline()
            if not line:
                raise RuntimeError("the connection holder exited")
            return json.loads(line)

        res = {"pid_rss_kib": {}, "per_conn_kib": {}, "errors": []}
        try:
            time.sleep(1.0)  # start-up work (probes, first allocations) settles
            base_fds = self.fd_count(pid)
            idle = self.rss_kib(pid)
            res["idle_kib"] = idle
            res["idle_by_kind_kib"] = self.rss_by_kind(pid)
            for n in a.idle:
                r = ask("open %d" % n)
                if r["open"] < n:
                    res["errors"].append("opened %d of %d: %s" % (r["open"], n, r["error"]))
                    break
                rss = self.rss_kib(pid)
                res["pid_rss_kib"][str(n)] = rss
                res["per_conn_kib"][str(n)] = (rss - idle) / n
                res["open_seconds_%d" % n] = r["seconds"]
            ask("close")
            if not self.wait_closed(pid, base_fds):
                res["errors"].append("connections still open 30 s after the close")
            res["after_close_kib"] = self.rss_kib(pid)
            res["growth_kib"] = res["after_close_kib"] - idle
            res["after_close_by_kind_kib"] = self.rss_by_kind(pid)
            # A second cycle tells a leak (grows again) from memory the allocator keeps cached.
            n = max(a.idle)
            r = ask("open %d" % n)
            if r["open"] < n:
                res["errors"].append("second cycle opened %d of %d: %s"
                                     % (r["open"], n, r["error"]))
            ask("close")
            if not self.wait_closed(pid, base_fds):
                res["errors"].append("second cycle: connections still open 30 s after the close")
            res["after_second_close_kib"] = self.rss_kib(pid)
            res["second_cycle_growth_kib"] = res["after_second_close_kib"] - res["after_close_kib"]
        except (RuntimeError, OSError, ValueError) as e:
            res["errors"].append(str(e))
        finally:
            try:
                holder.stdin.write(b"quit\n")
                holder.stdin.flush()
            except OSError:
                pass
            self.stop(holder, wait=10)
        self.memory[path] = dict(res, cipher=cipher)
        print("  [%s] memory %-9s %s" % (cipher, path, json.dumps(res)), flush=True)

    # ---- the run ---------------------------------------------------------------------------

    def awg_scenario(self):
        """Our AmneziaWG device beside wireguard-go as the client: one wireguard-go server in the
        server namespace with both as peers, over the same veth; iperf3 both ways through each.
        wireguard-go's client is a kernel interface with its own route; ours is the TUN of
        `VpnExtension run` whose profile is the WireGuard .conf text."""
        a = self.a

        def run(argv, ns=None, stdin=None):
            if ns:
                argv = ["ip", "netns", "exec", ns] + argv
            return subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=10,
                                  check=True).stdout.strip()

        keys = {}
        for who in ("server", "wgclient", "ours"):
            priv = run(["wg", "genkey"])
            keys[who] = (priv, run(["wg", "pubkey"], stdin=priv + "\n"))
        # The UAPI sockets live in one folder for the whole machine: names of this run only.
        sif, cif = "wgbs%d" % (os.getpid() % 10000), "wgbc%d" % (os.getpid() % 10000)
        procs = []
        for ns, ifname in ((a.srv, sif), (a.app, cif)):
            procs.append(self.spawn(ns, ["env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f",
                                         ifname], "wireguard-go-%s.log" % ifname))
        end_by = time.monotonic() + 10
        while time.monotonic() < end_by and not all(
                os.path.exists("/var/run/wireguard/%s.sock" % i) for i in (sif, cif)):
            time.sleep(0.05)
        srv_key = self.write_private("wg-server.key", keys["server"][0] + "\n")
        cli_key = self.write_private("wg-client.key", keys["wgclient"][0] + "\n")
        run(["wg", "set", sif, "listen-port", str(AWG_PORT), "private-key", srv_key,
             "peer", keys["wgclient"][1], "allowed-ips", AWG_WGCLIENT + "/32",
             "peer", keys["ours"][1], "allowed-ips", AWG_OURS + "/32"], a.srv)
        run(["ip", "addr", "add", AWG_SERVER + "/24", "dev", sif], a.srv)
        run(["ip", "link", "set", sif, "up"], a.srv)
        run(["wg", "set", cif, "private-key", cli_key, "peer", keys["server"][1],
             "endpoint", "%s:%d" % (a.proxy, AWG_PORT), "allowed-ips", AWG_SERVER + "/32"], a.app)
        run(["ip", "addr", "add", AWG_WGCLIENT + "/32", "dev", cif], a.app)
        run(["ip", "link", "set", cif, "up"], a.app)
        run(["ip", "route", "add", AWG_SERVER + "/32", "dev", cif], a.app)
        conf = ("[Interface]\nPrivateKey = %s\nAddress = %s/32\nMTU = 1420\n\n[Peer]\n"
                "PublicKey = %s\nEndpoint = %s:%d\nAllowedIPs = 0.0.0.0/0\n"
                "PersistentKeepalive = 25\n" % (keys["ours"][0], AWG_OURS, keys["server"][1],
                                                 a.proxy, AWG_PORT))
        profile = self.write_private("profile-awg.json", json.dumps(
            {"id": "bench-awg", "transport": conf, "includeAllNetworks": False,
             "excludeLocalNetworks": False, "options": {"is-on-demand": 0}}))
        ext = self.start_ext("awg", profile)
        paths = ["wireguard-go", "tunnel"]
        cases = []
        for streams in (1, 8):
            for download in (False, True):
                cases.append("%d stream%s %s" % (streams, "" if streams == 1 else "s",
                                                 "download" if download else "upload"))
        samples = {c: {p: [] for p in paths} for c in cases}
        for rnd in range(a.rounds):
            order = paths if rnd % 2 == 0 else paths[::-1]
            for case in cases:
                streams = int(case.split()[0])
                download = case.endswith("download")
                for path in order:
                    pid = ext.pid if path == "tunnel" else procs[1].pid
                    drops0 = self.udp_rcvbuf_errors()
                    res = self.iperf(path, streams, download, pid)
                    # Datagrams a full socket buffer dropped on either side: the loss the TCP
                    # inside the tunnel has to recover from.
                    res["udp_rcvbuf_drops"] = self.udp_rcvbuf_errors() - drops0
                    samples[case][path].append(res)
                    print("  [awg] round %d/%d %-24s %-12s %s (udp drops %d)" % (
                        rnd + 1, a.rounds, case, path,
                        "%.3f" % res["value"] if not res.get("error") else
                        "FAILED: " + str(res.get("error")), res["udp_rcvbuf_drops"]), flush=True)
        for case in cases:
            s = samples[case]
            self.add_row("awg throughput", case, "awg", "Gbit/s", "higher",
                         {p: [r.get("value") if not r.get("error") else None for r in s[p]]
                          for p in paths}, s)
            self.add_row("awg cpu per GB", case, "awg", "CPU s/GB", "lower",
                         {p: [r.get("cpu_s_per_gb") if not r.get("error") else None
                              for r in s[p]] for p in paths})
            self.add_row("awg udp drops", case, "awg", "datagrams", "lower",
                         {p: [r.get("udp_rcvbuf_drops") if not r.get("error") else None
                              for r in s[p]] for p in paths})
        self.stop(ext)
        for pr in procs:
            self.stop(pr)

    def run(self):
        a = self.a
        # The Shadowsocks scenarios; the awg and xray ones have their own servers and paths.
        for i, cipher in enumerate(a.ciphers if set(a.only) - {"awg", "xray"} else ()):
            primary = cipher == a.primary
            print("== cipher %s%s" % (cipher, " (all scenarios)" if primary else
                                      " (throughput)"), flush=True)
            ss, tunnels, ext = self.start_cipher(cipher, i)
            if primary and "memory" in a.only:
                self.memory_scenario("tunnel", ext.pid, cipher)
                self.memory_scenario("ss-tunnel", tunnels["sink"].pid, cipher)
            self.run_rounds(cipher, primary, tunnels, ext)
            self.stop(ext)
            if ext.returncode not in (0, None):
                self.notes.append("VpnExtension (%s) exited with status %d"
                                  % (cipher, ext.returncode))
            for t in tunnels.values():
                self.stop(t)
            self.stop(ss)
        if "awg" in a.only:
            self.awg_scenario()
        if "xray" in a.only:
            xray_bench.run(self, PORTS)

    # ---- report ----------------------------------------------------------------------------

    def targets(self):
        out = []

        def row(scenario, case, cipher):
            for r in self.rows:
                if r["scenario"] == scenario and r["case"] == case and r["cipher"] == cipher:
                    return r
            return None

        for cipher in self.a.ciphers:
            for case in ("1 stream upload", "1 stream download", "8 streams upload",
                         "8 streams download"):
                r = row("tcp throughput", case, cipher)
                if not r:
                    continue
                v = r["ratios"].get("tunnel/ss-tunnel")
                out.append({"target": "throughput %s (%s) >= 0.8 x ss-tunnel" % (case, cipher),
                            "measured": v, "shown": "%.2f x" % v if v is not None else "n/a",
                            "holds": v is not None and v >= 0.8})
        for case in ("1 stream upload", "1 stream download", "8 streams upload",
                     "8 streams download"):
            r = row("awg throughput", case, "awg")
            if not r:
                continue
            v = r["ratios"].get("tunnel/wireguard-go")
            out.append({"target": "awg throughput %s >= 1.0 x wireguard-go" % case,
                        "measured": v, "shown": "%.2f x" % v if v is not None else "n/a",
                        "holds": v is not None and v >= 1.0})
        p = self.a.primary
        r = row("connection rate", "HTTP/1.0, new connection each", p)
        if r:
            v = r["ratios"].get("tunnel/ss-tunnel")
            out.append({"target": "connection rate (%s) >= 0.8 x ss-tunnel" % p, "measured": v,
                        "shown": "%.2f x" % v if v is not None else "n/a",
                        "holds": v is not None and v >= 0.8})
        r = row("latency", "kept-alive HTTP/1.1 p99", p)
        if r:
            t = r["paths"]["tunnel"]["median"]
            k = r["paths"]["kernel"]["median"]
            limit = 1.5 * k + 1.0 if k is not None else None
            out.append({"target": "p99 latency (%s) <= 1.5 x kernel + 1 ms" % p, "measured": t,
                        "limit": limit,
                        "shown": "%.3f ms (limit %.3f ms)" % (t, limit)
                        if t is not None and limit is not None else "n/a",
                        "holds": t is not None and limit is not None and t <= limit})
        out.extend(xray_bench.targets(self))
        m = self.memory.get("tunnel")
        if m:
            for n, v in sorted(m["per_conn_kib"].items(), key=lambda kv: int(kv[0])):
                out.append({"target": "idle memory per TCP connection at %s < 16 KiB" % n,
                            "measured": v, "shown": "%.1f KiB" % v, "holds": v < 16})
            if not m["per_conn_kib"]:
                out.append({"target": "idle memory per TCP connection < 16 KiB",
                            "measured": None, "shown": "n/a", "holds": False})
            g = m.get("growth_kib")
            # A few pages of slack: the figure is read from a live process whose heap moves.
            slack = 256
            out.append({"target": "no RSS growth after the connections close (+%d KiB slack)"
                                  % slack, "measured": g,
                        "shown": "%+d KiB vs idle" % g if g is not None else "n/a",
                        "holds": g is not None and g <= slack and not m["errors"]})
            # The same question over a second open/close cycle tells a leak (grows again) from
            # freed memory that the allocator keeps (flat).
            g2 = m.get("second_cycle_growth_kib")
            if g2 is not None:
                out.append({"target": "  ... over a second cycle of %d connections (+%d KiB slack)"
                                      % (max(self.a.idle), slack), "measured": g2,
                            "shown": "%+d KiB vs after the first close" % g2,
                            "holds": g2 <= slack and not m["errors"]})
        return out

    def report(self, started):
        def fmt(v):
            if v is None:
                return "fail"
            return "%.3f" % v if abs(v) < 100 else "%.0f" % v

        lines = []
        hdr = "%-16s %-34s %-23s %-9s %10s %10s %10s  %-9s %8s %8s %8s" % (
            "scenario", "case", "cipher", "path", "median", "min", "max", "unit",
            "vs ss-tun", "vs kernel", "vs v2ray")
        lines.append(hdr)
        lines.append("-" * len(hdr))
        for r in self.rows:
            for p, s in r["paths"].items():
                ratio_ss = (r["ratios"].get("tunnel/ss-tunnel", r["ratios"].get("tunnel/wireguard-go"))
                            if p == "tunnel" else None)
                ratio_k = r["ratios"].get("tunnel/kernel") if p == "tunnel" else None
                ratio_v = r["ratios"].get("tunnel/v2ray") if p == "tunnel" else None
                lines.append("%-16s %-34s %-23s %-9s %10s %10s %10s  %-9s %8s %8s %8s" % (
                    r["scenario"], r["case"], r["cipher"], p, fmt(s["median"]), fmt(s["min"]),
                    fmt(s["max"]), r["unit"],
                    "%.2f" % ratio_ss if ratio_ss is not None else "",
                    "%.2f" % ratio_k if ratio_k is not None else "",
                    "%.2f" % ratio_v if ratio_v is not None else ""))
        lines.append("ratios are tunnel / reference (medians; the awg rows' reference is "
                     "wireguard-go); for ms and CPU s/GB lower is better")
        # Misses behind a figure: failed requests, lost queries, failed runs.
        seen = set()
        for r in self.rows:
            for p, s in r["paths"].items():
                for i, run in enumerate(s.get("runs", [])):
                    missed = run.get("failed") or run.get("lost") or 0
                    why = run.get("error") or run.get("warning")
                    key = (r["scenario"], r["cipher"], p, i)
                    if (missed or why) and key not in seen:
                        seen.add(key)
                        lines.append("  %s, %s, %s, round %d: %s%s" % (
                            r["scenario"], r["case"], p, i + 1,
                            "%d missed, " % missed if missed else "", why or ""))
        lines.append("")
        if self.memory:
            lines.append("memory (%s; RSS in KiB, per connection = (RSS with N open - idle) / N)"
                         % self.a.primary)
        for path, m in self.memory.items():
            per = ", ".join("%s conns: %d KiB (%.1f KiB/conn)" % (n, m["pid_rss_kib"][n],
                                                                  m["per_conn_kib"][n])
                            for n in m["per_conn_kib"])
            lines.append("  %-9s idle %s KiB; %s; after close %s KiB (growth %s KiB); "
                         "after a second cycle %s KiB" % (
                             path, m.get("idle_kib"), per or "n/a", m.get("after_close_kib"),
                             m.get("growth_kib"), m.get("after_second_close_kib")))
            for e in m["errors"]:
                lines.append("    error: " + e)
        targets = self.targets()
        lines.append("")
        lines.append("targets" if targets else "targets: none among the scenarios run")
        for t in targets:
            lines.append("  %-72s %-36s %s" % (t["target"], t["shown"],
                                                "yes" if t["holds"] else "NO"))
        for n in self.notes:
            lines.append("note: " + n)
        print("\n" + "\n".join(lines), flush=True)

        result = {
            "started_utc": started,
            "finished_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "machine": {"cpus": os.cpu_count(), "loadavg_start": self.loadavg_start,
                        "loadavg_end": os.getloadavg()},
            "settings": {"rounds": self.a.rounds, "seconds": self.a.seconds,
                         "conns": self.a.conns, "requests": self.a.requests,
                         "queries": self.a.queries, "idle": self.a.idle,
                         "ciphers": self.a.ciphers, "primary_cipher": self.a.primary},
            "paths": {"kernel": "app namespace to the server's veth address, no proxy",
                      "ss-tunnel": "shadowsocks-libev ss-tunnel in the app namespace",
                      "tunnel": "TUN -> VpnExtension run (ss:// key) -> ss-server",
                      "v2ray": "v2ray's client (dokodemo-door -> vless over TCP) -> v2ray",
                      "tunnel (xray rows)": "TUN -> VpnExtension run (one vless leg) -> v2ray"},
            "results": self.rows, "memory": self.memory, "targets": targets,
            "notes": self.notes,
        }
        with open(self.a.json_out, "w") as f:
            json.dump(result, f, indent=2)
        print("\nwritten: " + self.a.json_out, flush=True)


def main():
    p = argparse.ArgumentParser()
    for k in ("app", "srv", "work", "ext", "dest", "direct", "proxy", "json-out"):
        p.add_argument("--" + k, required=True)
    p.add_argument("--ciphers", default="aes-256-gcm,chacha20-ietf-poly1305")
    p.add_argument("--primary", default="chacha20-ietf-poly1305")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=3)
    p.add_argument("--conns", type=int, default=2000)
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--queries", type=int, default=2000)
    p.add_argument("--idle", default="1000,5000")
    p.add_argument("--only", default=",".join(SCENARIOS),
                   help="scenarios to run, among " + ",".join(SCENARIOS))
    a = p.parse_args()
    a.ciphers = [c for c in a.ciphers.split(",") if c]
    a.only = [s for s in a.only.split(",") if s]
    unknown = [s for s in a.only if s not in SCENARIOS]
    if unknown or not a.only:
        p.error("--only takes a list among " + ",".join(SCENARIOS))
    a.idle = sorted({max(1, min(int(x), 20000)) for x in a.idle.split(",") if x})
    a.rounds = max(1, min(a.rounds, 20))
    a.seconds = max(1, min(a.seconds, 60))
    if a.primary not in a.ciphers:
        a.primary = a.ciphers[0]
    started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    b = Bench(a)

    def on_signal(sig, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    status = 0
    try:
        b.run()
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        status = 130
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("bench: %s" % e, file=sys.stderr)
        status = 1
    finally:
        b.stop_all()
    if status != 130 and (b.rows or b.memory):
        b.report(started)
    return status


if __name__ == "__main__":
    sys.exit(main())
