#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns the benchmark outputs into the table BENCHMARKS.md keeps.

    report.py INPROCESS.json NET.jsonl [PLOT_DIR]

INPROCESS.json is Google Benchmark's JSON with median aggregates; NET.jsonl
has one row per line from zel_net_bench, with every repetition's figure.
With PLOT_DIR, the growth rows are also drawn there with gnuplot:
decode-cost.svg and request-cost.svg.
"""
import json
import math
import os
import statistics
import subprocess
import sys


def load_inprocess(path):
    medians = {}
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b["items_per_second"]
    return medians


def fit_line(xs, ys):
    """Least squares y = a + b x; returns a, b and R squared."""
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    b = sxy / sxx
    a = my - b * mx
    ss_res = sum((y - a - b * x) ** 2 for x, y in zip(xs, ys))
    ss_tot = sum((y - my) ** 2 for y in ys)
    return a, b, 1 - ss_res / ss_tot if ss_tot else 1.0


def paired(row):
    """Medians of both sides, and the median of the ratios of the runs made
    back to back: a pair shares the machine's state of the moment."""
    ratios = [l / f for l, f in zip(row["library"], row["floor"])]
    return statistics.median(row["library"]), statistics.median(row["floor"]), statistics.median(ratios)


def verdict(met, miss):
    return "met" if met else f"missed: {miss}"


def plot(directory, sizes, lib_ns, flo_ns, lib_fit, flo_fit, counts, req_ns):
    """Both growth rows as SVG, from the figures of this run."""
    os.makedirs(directory, exist_ok=True)
    decode = os.path.join(directory, "decode-cost.dat")
    with open(decode, "w") as f:
        for x, l, fl in zip(sizes, lib_ns, flo_ns):
            f.write(f"{x} {l:.1f} {fl:.1f}\n")
    requests = os.path.join(directory, "request-cost.dat")
    with open(requests, "w") as f:
        for c, v in zip(counts, req_ns):
            f.write(f"{c} {v:.1f}\n")
    (la, lb, _), (fa, fb, _) = lib_fit, flo_fit
    script = f"""
set terminal svg size 720,420 dynamic font "sans,12" background "white"
set key top left
set grid
set output "{os.path.join(directory, 'decode-cost.svg')}"
set title "Decode cost per object record against its data size"
set xlabel "object data (bytes)"
set ylabel "ns per record"
plot "{decode}" using 1:2 with points pt 7 ps 0.8 lc rgb "#1f77b4" title "library", \\
     {la:.3f} + {lb:.6f} * x with lines lc rgb "#1f77b4" title "library, fitted: {la:.0f} ns + {lb:.4f} ns/byte", \\
     "{decode}" using 1:3 with points pt 5 ps 0.8 lc rgb "#d62728" title "floor", \\
     {fa:.3f} + {fb:.6f} * x with lines dt 2 lc rgb "#d62728" title "floor, fitted: {fa:.0f} ns + {fb:.4f} ns/byte"
set output "{os.path.join(directory, 'request-cost.svg')}"
set title "Cost of one request against the requests in flight"
set logscale x
set xlabel "records in flight (log scale)"
set ylabel "ns per request"
set yrange [0:*]
plot "{requests}" using 1:2 with linespoints pt 7 lc rgb "#1f77b4" title "object add + result of an earlier one"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(decode)
    os.remove(requests)
    print(f"plots: {directory}/decode-cost.svg, {directory}/request-cost.svg", file=sys.stderr)


def main():
    inproc = load_inprocess(sys.argv[1])
    net = {}
    with open(sys.argv[2]) as f:
        for line in f:
            if line.strip():
                row = json.loads(line)
                net[row["row"]] = row

    rows = []  # (what, library, floor, ratio, target, outcome)

    def in_process_row(what, name, arg=""):
        lib, flo = inproc[f"BM_{name}_Library{arg}"], inproc[f"BM_{name}_Floor{arg}"]
        r = lib / flo
        rows.append((what, f"{lib / 1e6:.2f} M", f"{flo / 1e6:.2f} M", f"{r:.2f}", "≥ 0.60",
                     verdict(r >= 0.6, f"{(0.6 - r) / 0.6:.1%} short")))

    in_process_row("Receive and decode: mixed world traffic, 10,240-byte reads (messages per CPU s)",
                   "ReceiveMixed")
    # The per-message cost shows most where there is no data to copy.
    if "BM_DecodeObject_Library/0" in inproc:
        in_process_row("Object record without data, one at a time from the same reads (records per CPU s)",
                       "DecodeObject", "/0")

    if "tls_receive" in net:
        n = net["tls_receive"]
        lib, flo, r = paired(n)
        rows.append((f"TLS receive: object records over loopback TLS ({n['unit']})",
                     f"{lib:.0f}", f"{flo:.0f}", f"{r:.2f}", "≥ 0.90",
                     verdict(r >= 0.9, f"{(0.9 - r) / 0.9:.1%} short")))
    if "send" in net:
        n = net["send"]
        lib, flo, r = paired(n)
        rows.append((f"Send: object adds until written to a loopback socket ({n['unit']})",
                     f"{lib / 1e3:.0f} k", f"{flo / 1e3:.0f} k", f"{r:.2f}", "≥ 0.50",
                     verdict(r >= 0.5, f"{(0.5 - r) / 0.5:.1%} short")))
    if "connect" in net:
        n = net["connect"]
        lib, flo, r = paired(n)
        rows.append(("Connect, TLS, login, enter a TLS world vs two TCP+TLS handshakes (median ms)",
                     f"{lib:.2f}", f"{flo:.2f}", f"{r:.2f}", "≤ 1.30",
                     verdict(r <= 1.3, f"{(r - 1.3) / 1.3:.1%} over")))

    # Decode cost against object data size: fitted line for both sides.
    sizes = sorted(int(k.split("/")[1]) for k in inproc if k.startswith("BM_DecodeObject_Library/"))
    lib_ns = [1e9 / inproc[f"BM_DecodeObject_Library/{s}"] for s in sizes]
    flo_ns = [1e9 / inproc[f"BM_DecodeObject_Floor/{s}"] for s in sizes]
    la, lb, lr2 = fit_line(sizes, lib_ns)
    fa, fb, fr2 = fit_line(sizes, flo_ns)
    lib_fit, flo_fit = (la, lb, lr2), (fa, fb, fr2)
    rows.append(("Decode cost per object record, data 0 → 65,535 bytes: fitted ns + ns/byte (R²)",
                 f"{la:.0f} + {lb:.4f}/B ({lr2:.3f})", f"{fa:.0f} + {fb:.4f}/B ({fr2:.3f})",
                 f"{lb / fb:.2f} per byte", "linear (R² ≥ 0.98)", verdict(lr2 >= 0.98, f"R² {lr2:.3f}")))

    # Request cost against requests in flight: growth per tenfold step.
    counts = sorted(int(k.split("/")[1]) for k in inproc if k.startswith("BM_RequestInFlight/"))
    req_ns = [1e9 / inproc[f"BM_RequestInFlight/{c}"] for c in counts]
    steps = [b / a for a, b in zip(req_ns, req_ns[1:])]
    if len(sys.argv) > 3:
        plot(sys.argv[3], sizes, lib_ns, flo_ns, lib_fit, flo_fit, counts, req_ns)
    growth = req_ns[-1] / req_ns[0]
    log_bound = math.log(counts[-1]) / math.log(counts[0])
    rows.append((f"Request cost, {counts[0]:,} → {counts[-1]:,} records in flight (ns per request)",
                 " → ".join(f"{v:.0f}" for v in req_ns), "—",
                 f"×{growth:.2f} overall", f"≤ ×{log_bound:.1f} (log)",
                 verdict(growth <= log_bound, f"×{growth:.2f}")))

    print("| What | Library | Floor | Ratio | Target | Outcome |")
    print("| --- | --- | --- | --- | --- | --- |")
    for row in rows:
        print("| " + " | ".join(row) + " |")

    print()
    print("Decode cost per object record (ns per message, medians):")
    print()
    print("| Data bytes | Library | Floor | Ratio (floor/library msg/s) |")
    print("| ---: | ---: | ---: | ---: |")
    for s, l, f in zip(sizes, lib_ns, flo_ns):
        print(f"| {s:,} | {l:.0f} | {f:.0f} | {f / l:.2f} |")
    print()
    print("Request cost per tenfold step: " +
          ", ".join(f"{a:,}→{b:,} ×{s:.2f}" for a, b, s in zip(counts, counts[1:], steps)) +
          f"; a linear map would give ×10 per step. Fitted: {fit_line([math.log10(c) for c in counts], req_ns)[1]:.0f} ns per tenfold step.")
    for key in ("tls_receive", "send", "connect"):
        if key in net:
            n = net[key]
            print(f"{key}: {n['note']}; library runs {', '.join(f'{v:.4g}' for v in n['library'])}; "
                  f"floor runs {', '.join(f'{v:.4g}' for v in n['floor'])}")


if __name__ == "__main__":
    main()
