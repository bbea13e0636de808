"""The xray scenario of the end-to-end benchmark (bench.py runs it with --only xray, or by default).

One v2ray server in the server namespace takes vless over plain TCP; three paths reach the same
destinations, interleaved round by round with the order rotated each round:

  kernel  the app namespace talks to the server's veth address directly (no proxy at all);
  v2ray   v2ray's own client in the app namespace: dokodemo-door inbounds on 127.0.0.1 forwarding
          to the destination through the same vless outbound and server;
  tunnel  the app namespace talks to the destination behind the TUN of VpnExtension, whose
          profile is a one-leg xray configuration with that vless outbound.

Measured: TCP throughput both ways (1 and 8 streams) and the connection rate; the target is the
tunnel at 0.9 x v2ray's client or better on each.
"""
import json
import uuid

VLESS_PORT = 10443
# Where v2ray's client listens in the app namespace for each destination kind.
LOCAL_PORTS = {"iperf": 25201, "http": 20080}
TARGET = 0.9
CIPHER = "vless-tcp"  # the label of the rows in the shared table
# v2ray keeps a connection whose one direction ended open for a while (2 s and 5 s by default),
# which would make every short request through it wait that long; here either end closes it at
# once, on the server that both paths share and on v2ray's own client alike.
POLICY = {"levels": {"0": {"uplinkOnly": 0, "downlinkOnly": 0}}}


def server_config(a, user):
    return {"log": {"loglevel": "warning"}, "policy": POLICY,
            "inbounds": [{"listen": a.proxy, "port": VLESS_PORT, "protocol": "vless",
                          "settings": {"clients": [{"id": user}], "decryption": "none"}}],
            "outbounds": [{"protocol": "freedom"}]}


def vless_outbound(a, user, tag=None):
    out = {"protocol": "vless",
           "settings": {"vnext": [{"address": a.proxy, "port": VLESS_PORT,
                                   "users": [{"id": user, "encryption": "none"}]}]}}
    if tag:
        out["tag"] = tag
    return out


def client_config(a, user, ports):
    inbounds = [{"listen": "127.0.0.1", "port": LOCAL_PORTS[kind], "protocol": "dokodemo-door",
                 "settings": {"address": a.dest, "port": ports[kind][0], "network": "tcp"}}
                for kind in LOCAL_PORTS]
    return {"log": {"loglevel": "warning"}, "policy": POLICY, "inbounds": inbounds,
            "outbounds": [vless_outbound(a, user)]}


def cases(b):
    out = []
    for streams in (1, 8):
        for download in (False, True):
            name = "%d stream%s %s" % (streams, "" if streams == 1 else "s",
                                       "download" if download else "upload")
            out.append(("xray throughput", name, "Gbit/s", "higher",
                        lambda path, pid, st=streams, dl=download: b.iperf(path, st, dl, pid)))
    n = b.a.conns
    out.append(("xray connrate", "HTTP/1.0, new connection each", "conn/s", "higher",
                lambda path, pid: b.client("connrate", path, "http",
                                           ["--count", str(n), "--workers", "8",
                                            "--deadline", "60"], 90)))
    return out


def run(b, ports):
    """Starts the v2ray server and client and VpnExtension with the one-leg profile, measures
    every case on the three paths and adds the rows to `b`."""
    a = b.a
    print("== xray: vless over TCP, the tunnel beside v2ray's own client", flush=True)
    user = str(uuid.uuid4())
    srv_cfg = b.write_private("v2ray-server.json", json.dumps(server_config(a, user)))
    server = b.spawn(a.srv, ["v2ray", "-config", srv_cfg], "v2ray-server.log")
    cli_cfg = b.write_private("v2ray-client.json", json.dumps(client_config(a, user, ports)))
    client = b.spawn(a.app, ["v2ray", "-config", cli_cfg], "v2ray-client.log")
    b.wait_listening(a.srv, "%s:%d" % (a.proxy, VLESS_PORT))
    for port in LOCAL_PORTS.values():
        b.wait_listening(a.app, "127.0.0.1:%d" % port)
    transport = {"$type": "xray", "outbounds": [vless_outbound(a, user, "leg-vless")]}
    profile = b.write_private(
        "profile-xray.json",
        json.dumps({"id": "bench-xray", "transport": {"transport": transport},
                    "includeAllNetworks": False, "excludeLocalNetworks": False,
                    "options": {"is-on-demand": 0}}))
    ext = b.start_ext(CIPHER, profile)
    try:
        paths = ["kernel", "v2ray", "tunnel"]
        todo = cases(b)
        samples = {(c[0], c[1]): {p: [] for p in paths} for c in todo}
        for rnd in range(a.rounds):
            order = paths[rnd % 3:] + paths[:rnd % 3]
            for scenario, case, unit, better, fn in todo:
                for path in order:
                    if ext.poll() is not None:
                        raise RuntimeError("VpnExtension exited during the xray run (status %s)"
                                           % ext.returncode)
                    pid = {"tunnel": ext.pid, "v2ray": client.pid}.get(path)
                    res = fn(path, pid)
                    samples[(scenario, case)][path].append(res)
                    shown = res.get("value")
                    print("  [xray] round %d/%d %-15s %-30s %-7s %s" % (
                        rnd + 1, a.rounds, scenario, case, path,
                        "%.3f" % shown if shown is not None and not res.get("error")
                        else "FAILED: " + str(res.get("error"))), flush=True)
        for scenario, case, unit, better, _ in todo:
            s = samples[(scenario, case)]
            b.add_row(scenario, case, CIPHER, unit, better,
                      {p: [r.get("value") if not r.get("error") else None for r in s[p]]
                       for p in paths}, s)
            if scenario == "xray throughput":
                b.add_row("xray cpu per GB", case, CIPHER, "CPU s/GB", "lower",
                          {p: [r.get("cpu_s_per_gb") if not r.get("error") else None
                               for r in s[p]] for p in ("v2ray", "tunnel")})
    finally:
        b.stop(ext)
        if ext.returncode not in (0, None):
            b.notes.append("VpnExtension (xray) exited with status %d" % ext.returncode)
        b.stop(client)
        b.stop(server)


def targets(b):
    out = []
    for r in b.rows:
        if r["scenario"] not in ("xray throughput", "xray connrate"):
            continue
        v = r["ratios"].get("tunnel/v2ray")
        out.append({"target": "xray %s %s >= %.1f x v2ray's client"
                              % (r["scenario"].split()[1], r["case"], TARGET),
                    "measured": v, "shown": "%.2f x" % v if v is not None else "n/a",
                    "holds": v is not None and v >= TARGET})
    return out
