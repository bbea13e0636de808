#!/usr/bin/python3
"""Failover on real legs: the leg selector beside the engine's own balancer strategies and
v2ray's client, driving the same two Shadowsocks legs in closed network namespaces.

  python3 bench/e2e/failover.py [--runs N] [--faults silent,refuse,kill]
                                [--policies selector,leastPing,random,v2ray] [--seconds S]
                                [--build-dir DIR] [--json FILE] [--keep]

An "app" namespace runs the client (VpnExtension with its TUN, or v2ray 4.34 with a
dokodemo-door inbound) and the workload; a "server" namespace runs two ss-servers (leg-a on 8388,
leg-b on 8389) and nginx on the destination address. The workload starts one short request every
250 ms (5 s limit each) and records each outcome. After 5 s the fault hits the leg in use (the one
whose server took the most connections so far; leg-a, the plan's first, on a tie):

  silent  nftables drops everything sent to that leg's port;
  refuse  new connections to that port get a reset (those open go on);
  kill    that leg's ss-server is killed;
  slow    from the start, everything the servers send waits 1.5 s in a relay (replies take
          1.5 s on every leg): a cold start on slow legs, judged from the start; no leg works
          worse than another, so none should be judged dead.

Policies: selector (the product: race, suspicion, failover), leastPing (the engine's own balancer
over its observatory, which the configuration guards hold to one round every 90 s whatever the
configuration asks), random (the engine's random balancer), v2ray (v2ray's own
client with its random balancer: the floor). Per fault and policy it prints the medians over the
runs of: time from the fault to the first request that succeeds; time until every later request
succeeds ("never" when the last one failed); requests that failed after the fault; for the
selector, the working legs it judged dead in the slow case ("-" where the policy says nothing).
Run as root.
Nothing leaves the namespaces, and everything made is removed at the end, also on Ctrl-C.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Per process, so two runs never share a namespace.
APP, SRV = f"vlfo{os.getpid()}-app", f"vlfo{os.getpid()}-srv"
DEST, PROXY = "100.210.0.1", "10.210.0.2"
CIPHER, PASSWORD = "aes-256-gcm", "failover-bench-secret"
PORTS = {"leg-a": 8388, "leg-b": 8389}
FAULT_AT = 5.0
EVERY = 0.25
LIMIT = 5.0
V2RAY_PORT = 10080


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stderr.strip()}")
    return r


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


class World:
    def __init__(self, work):
        self.work = work
        self.procs = []

    def up(self):
        self.down()
        for ns in (APP, SRV):
            sh(f"ip netns add {ns}")
            sh(f"ip -n {ns} link set lo up")
        sh(f"ip -n {APP} link add veth0 type veth peer name veth0 netns {SRV}")
        sh(f"ip -n {APP} addr add 10.210.0.1/24 dev veth0 && ip -n {APP} link set veth0 up")
        sh(f"ip -n {SRV} addr add {PROXY}/24 dev veth0 && ip -n {SRV} link set veth0 up")
        sh(f"ip -n {SRV} addr add {DEST}/32 dev lo")
        sh(f"ip -n {APP} route add default via {PROXY}")
        sh(f"ip -n {SRV} route add default via 10.210.0.1")
        www = os.path.join(self.work, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("failover page\n")
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off;\nmaster_process off;\npid {self.work}/nginx.pid;\n"
                    "error_log stderr notice;\nevents { worker_connections 4096; }\n"
                    f"http {{ access_log off; client_body_temp_path {self.work}/body; "
                    f"proxy_temp_path {self.work}/proxy; fastcgi_temp_path {self.work}/fcgi; "
                    f"scgi_temp_path {self.work}/scgi; uwsgi_temp_path {self.work}/uwsgi;\n"
                    f"  server {{ listen {DEST}:80; root {www}; "
                    "location = /generate_204 { return 204; } }\n}\n")
        self.nginx = self.spawn(SRV, ["nginx", "-p", self.work, "-c", conf, "-e", "stderr"],
                                "nginx.log")
        self.wait_port(SRV, DEST, 80)

    def spawn(self, ns, argv, log):
        f = open(os.path.join(self.work, log), "ab")
        p = subprocess.Popen(in_ns(ns, argv), stdout=f, stderr=subprocess.STDOUT,
                             start_new_session=True)
        p.log = os.path.join(self.work, log)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(5)

    def wait_port(self, ns, host, port, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            r = sh(f"ip netns exec {ns} ss -Htln 'sport = :{port}'", check=False)
            if r.stdout.strip():
                return
            time.sleep(0.05)  # polls another process's sockets: nothing here signals it
        raise RuntimeError(f"nothing listens on {host}:{port} in {ns}")

    def down(self):
        for p in self.procs:
            self.stop(p)
        self.procs = []
        for ns in (APP, SRV):
            sh(f"ip netns del {ns}", check=False)


def pool_profile(path, policy):
    def leg(tag):
        return {"tag": tag, "protocol": "shadowsocks",
                "settings": {"servers": [{"address": PROXY, "port": PORTS[tag],
                                          "method": CIPHER, "password": PASSWORD}]}}
    balancer = {"tag": "pool", "selector": ["leg-"]}
    transport = {"$type": "xray", "outbounds": [leg("leg-a"), leg("leg-b")],
                 "routing": {"balancers": [balancer],
                             "rules": [{"network": "tcp,udp", "balancerTag": "pool"}]}}
    if policy != "selector":
        transport["legSelect"] = "xray"  # the engine's own balancer picks, no selector
        balancer["strategy"] = {"type": policy}
        # The guards put the probe URL (--probe-url) and a 90 s interval in whatever is asked.
        transport["observatory"] = {"subjectSelector": ["leg-"]}
    with open(path, "w") as f:
        json.dump({"id": "failover-bench", "transport": {"transport": transport}}, f)
    os.chmod(path, 0o600)


def v2ray_config(path):
    def leg(tag):
        return {"tag": tag, "protocol": "shadowsocks",
                "settings": {"servers": [{"address": PROXY, "port": PORTS[tag],
                                          "method": CIPHER, "password": PASSWORD}]}}
    conf = {"log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": V2RAY_PORT, "protocol": "dokodemo-door",
                          "settings": {"address": DEST, "port": 80, "network": "tcp"}}],
            "outbounds": [leg("leg-a"), leg("leg-b")],
            "routing": {"balancers": [{"tag": "pool", "selector": ["leg-"]}],
                        "rules": [{"type": "field", "network": "tcp,udp",
                                   "inboundTag": [], "balancerTag": "pool"}]}}
    conf["routing"]["rules"][0].pop("inboundTag")
    with open(path, "w") as f:
        json.dump(conf, f)


# The request the workload makes, as source: it runs in a process inside the app namespace.
REQUEST_SRC = r'''
def request(host, port):
    """One HTTP/1.0 GET of the page; True when the whole page came."""
    try:
        with socket.create_connection((host, port), timeout=LIMIT) as s:
            s.settimeout(LIMIT)
            s.sendall(b"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n")
            got = b""
            end = time.monotonic() + LIMIT
            while time.monotonic() < end:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            return got.endswith(b"failover page\n")
    except OSError:
        return False
'''


def workload(ns, host, port, seconds, out):
    """Runs in the app namespace: a request every EVERY seconds; appends (start, end, ok)."""
    script = (
        "import socket,sys,threading,time,json\n"
        f"LIMIT={LIMIT!r}\n"
        f"exec({REQUEST_SRC!r})\n"
        "rows=[];lock=threading.Lock();t0=time.monotonic()\n"
        "def one(s):\n"
        f"  ok=request({host!r},{port})\n"
        "  with lock: rows.append((s,time.monotonic()-t0,ok))\n"
        "ts=[]\n"
        f"while time.monotonic()-t0<{seconds}:\n"
        "  t=threading.Thread(target=one,args=(time.monotonic()-t0,));t.start();ts.append(t)\n"
        f"  time.sleep({EVERY})\n"
        "for t in ts: t.join()\n"
        "print(json.dumps(rows))\n")
    r = subprocess.run(in_ns(ns, [sys.executable, "-c", script]), capture_output=True, text=True)
    out.extend(json.loads(r.stdout or "[]"))


def busiest(servers):
    """The leg whose server took the most connections so far (leg-a on a tie): the one in use."""
    counts = {}
    for tag in PORTS:
        try:
            with open(servers[tag].log, errors="replace") as f:
                counts[tag] = f.read().count("connect to")
        except OSError:
            counts[tag] = 0
    return max(PORTS, key=lambda t: (counts[t], t == "leg-a"))


def fault(world, kind, servers, tag):
    port = PORTS[tag]
    if kind == "silent":
        sh(f"ip netns exec {SRV} nft 'add table inet vlfo; add chain inet vlfo in "
           f"{{ type filter hook input priority 0; }}; add rule inet vlfo in tcp dport {port} drop'")
    elif kind == "refuse":
        sh(f"ip netns exec {SRV} nft 'add table inet vlfo; add chain inet vlfo in "
           f"{{ type filter hook input priority 0; }}; add rule inet vlfo in tcp dport {port} "
           "ct state new reject with tcp reset'")
    elif kind == "kill":
        world.stop(servers[tag], signal.SIGKILL)


# A relay in front of a server that holds back everything the server sends by a fixed delay (the
# kernel here has no netem): run as "python3 failover.py --delay-relay LISTEN_PORT TO_PORT MS".
DELAY_RELAY = r"""
import asyncio, sys
listen, to, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0

async def pump(reader, writer, hold):
    loop = asyncio.get_running_loop()
    q = asyncio.Queue()
    async def later():
        while True:
            at, data = await q.get()
            if at > loop.time():
                await asyncio.sleep(at - loop.time())
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        writer.close()
    sender = asyncio.ensure_future(later())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            q.put_nowait((loop.time() + hold, data))
    except OSError:
        pass
    q.put_nowait((loop.time() + hold, None))
    await sender

async def serve(cr, cw):
    try:
        sr, sw = await asyncio.open_connection("127.0.0.1", to)
    except OSError:
        cw.close()
        return
    await asyncio.gather(pump(cr, sw, 0), pump(sr, cw, delay), return_exceptions=True)

async def main():
    server = await asyncio.start_server(serve, sys.argv[4], listen)
    print("relay up", flush=True)
    await server.serve_forever()

asyncio.run(main())
"""


def one_run(world, a, fault_kind, policy, n):
    run_dir = os.path.join(world.work, f"run-{fault_kind}-{policy}-{n}")
    os.makedirs(run_dir)
    servers = {}
    slow = fault_kind == "slow"
    for tag, port in PORTS.items():
        # Slow legs: each server sits behind a delaying relay (replies in 1.5 s).
        behind = slow
        host, at = ("127.0.0.1", port + 10000) if behind else (PROXY, port)
        servers[tag] = world.spawn(SRV, ["ss-server", "-s", host, "-p", str(at), "-k", PASSWORD,
                                         "-m", CIPHER, "-n", "65536", "-v"],
                                   f"{tag}-{fault_kind}-{policy}-{n}.log")
        world.wait_port(SRV, host, at)
        if behind:
            servers["relay-" + tag] = world.spawn(
                SRV, [sys.executable, "-c", DELAY_RELAY, str(port), str(at), "1500", PROXY],
                f"relay-{n}.log")
            world.wait_port(SRV, PROXY, port)
    if policy == "v2ray":
        conf = os.path.join(run_dir, "v2ray.json")
        v2ray_config(conf)
        client = world.spawn(APP, ["v2ray", "-config", conf], f"v2ray-{fault_kind}-{n}.log")
        world.wait_port(APP, "127.0.0.1", V2RAY_PORT)
        host, port = "127.0.0.1", V2RAY_PORT
    else:
        profile = os.path.join(run_dir, "profile.json")
        pool_profile(profile, policy)
        with open(os.path.join(run_dir, "resolv.conf"), "w") as f:
            f.write(f"nameserver {PROXY}\n")
        argv = [os.path.join(a.build_dir, "VpnExtension"), "run", "--profile", profile,
                "--data-dir", os.path.join(run_dir, "data"), "--state-dir",
                os.path.join(run_dir, "state"), "--resolv-conf",
                os.path.join(run_dir, "resolv.conf"), "--dns", "resolvconf", "--probe-url",
                f"http://{DEST}/generate_204", "--probe-resolver", f"{DEST}:53"]
        client = world.spawn(APP, argv, f"vpn-{fault_kind}-{policy}-{n}.log")
        end = time.monotonic() + 30
        while time.monotonic() < end:
            with open(client.log, errors="replace") as f:
                if "the tunnel is up" in f.read():
                    break
            if client.poll() is not None:
                raise RuntimeError(f"VpnExtension ended: see {client.log}")
            time.sleep(0.05)  # polls the client's output: nothing here signals it
        host, port = DEST, 80
    rows = []
    t = threading.Thread(target=workload, args=(APP, host, port, FAULT_AT + a.seconds, rows))
    t.start()
    hit = None
    if not slow:
        time.sleep(FAULT_AT)
        hit = busiest(servers)
        fault(world, fault_kind, servers, hit)
    t.join()
    world.stop(client)
    sh(f"ip netns exec {SRV} nft delete table inet vlfo", check=False)
    for p in servers.values():
        world.stop(p)
    out = judge(rows, 0.0 if slow else FAULT_AT)
    out["hit"] = hit
    out["wrong_dead"] = None
    if slow and policy == "selector":
        with open(client.log, errors="replace") as f:
            text = f.read()
        out["wrong_dead"] = sum(text.count(f"[sel] {t} DEAD") for t in PORTS) + sum(
            1 for line in text.splitlines() if "[sel] race:" in line and " silent" in line)
    return out


def judge(rows, at):
    after = sorted((s, e, ok) for s, e, ok in rows if s >= at)
    first = next((e - at for s, e, ok in after if ok), None)
    failed = [s for s, e, ok in after if not ok]
    if not failed:
        settled = 0.0
    elif after and not after[-1][2]:
        settled = None
    else:
        last = failed[-1]
        settled = next(s for s, e, ok in after if s > last) - at
    return {"first_ok": first, "all_ok": settled, "failed": len(failed), "asked": len(after)}


def medians(runs):
    return {k: median([r.get(k) for r in runs]) for k in ("first_ok", "all_ok", "failed",
                                                          "wrong_dead")}


def median(values):
    vals = [v for v in values if v is not None]
    if len(vals) < len(values) / 2 or not vals:
        return None
    return statistics.median(vals)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--faults", default="silent,refuse,kill,slow")
    p.add_argument("--policies", default="selector,leastPing,random,v2ray")
    p.add_argument("--seconds", type=float, default=20.0, help="observed after the fault")
    p.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                       "build"))
    p.add_argument("--json")
    p.add_argument("--keep", action="store_true", help="keep the logs (the folder is printed)")
    a = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("failover: run as root: it creates network namespaces and a TUN device")
    for tool in ("ss-server", "nginx", "nft", "v2ray"):
        if not shutil.which(tool):
            sys.exit(f"failover: {tool} is missing (bash scripts/setup installs it)")
    work = tempfile.mkdtemp(prefix="vl-failover-")
    world = World(work)
    results = {}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        world.up()
        for fk in a.faults.split(","):
            for pol in a.policies.split(","):
                runs = [one_run(world, a, fk, pol, n) for n in range(a.runs)]
                results[(fk, pol)] = runs
                m = medians(runs)
                print(f"{fk:7} {pol:10} first ok {fmt(m['first_ok'])}  all ok "
                      f"{fmt(m['all_ok'])}  failed {m['failed']}  wrong dead {m['wrong_dead']}",
                      flush=True)
    finally:
        world.down()
    print(f"\nmedians over {a.runs} runs; fault at {FAULT_AT:.0f} s on the leg in use, one request every "
          f"{EVERY * 1000:.0f} ms, {LIMIT:.0f} s limit each")
    print(f"{'fault':7} {'policy':10} {'first ok':>9} {'all ok':>9} {'failed':>7} "
          f"{'wrong dead':>10}")
    for (fk, pol), runs in results.items():
        m = medians(runs)
        wd = m["wrong_dead"]
        print(f"{fk:7} {pol:10} {fmt(m['first_ok']):>9} {fmt(m['all_ok']):>9} "
              f"{m['failed'] if m['failed'] is not None else '-':>7} "
              f"{wd if wd is not None else '-':>10}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({f"{k[0]}/{k[1]}": v for k, v in results.items()}, f, indent=1)
    if a.keep:
        print(f"logs: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


def fmt(v):
    return "never" if v is None else f"{v:.2f}s"


if __name__ == "__main__":
    main()
