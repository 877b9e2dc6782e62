"""A model's cleaned training data, its ranges and its leading principal axes.

    python training_data.py 1922 [--plot training.png]

The cleaning service reads the model's points over its training periods,
drops samples outside the limits or the alarm condition and samples where a
sensor is stuck, and returns the rest.  The same data is fetched twice: by
the model's id alone, and from an info record built out of the model's
record, which also gives the sample counts before and after cleaning; and
once per training period, which shows where the periods join in the
samples.  The report says which stored limits the cleaning skips (the limit
check takes whole numbers only), and the number of axes is the record's
`k` (para.Model_info).
"""

import argparse
import time

import numpy as np

import get_data
from _limits import limit_check, skipped, stored_limits
from _settings import refuse_example_settings
from _table import table

#: The number of axes when the record's Model_info gives no k.
DEFAULT_AXES = 3


def info_record(record):
    """The info record that asks the cleaning service for the model's data."""
    points = record["pointInfo"]
    return {
        "Train_Data": {
            "time": ";".join("%s,%s" % (t["st"], t["et"]) for t in record["trainTime"]),
            "points": ",".join(p["PointId"] for p in points),
            "interval": int(record["sampling"]) * 1000,
            # "1" clears the dead zone, the model's dead flag keeps it.
            "dead": ",".join("0" if p["dead"] is True else "1" for p in points),
            "limit": ",".join("1" if p["limit"] is True else "0" for p in points),
            "uplow": ";".join("%s,%s" % (p["Lower"], p["Upper"]) for p in points),
        },
        "conditon": record["alarmmodelset"]["alarmcondition"],
    }


def period_counts(model_id, record):
    """The samples that cleaning keeps in each training period, fetched one
    period at a time: the cleaning judges each period on its own (a sensor
    is stuck against its previous sample in the same period), so the counts
    add up to the whole, and their running sums are where the periods join."""
    counts = []
    for t in record["trainTime"]:
        part, _ = get_data.get_clean_data_from_vumo_condition(
            model_id, sampling_times="%s,%s" % (t["st"], t["et"]))
        counts.append(part.shape[0])
    return counts


def skipped_report(points, data):
    """What the report says of the stored limits that the cleaning skips."""
    lines = []
    for i in skipped(points):
        point = points[i]
        try:
            lower, upper = float(point["Lower"]), float(point["Upper"])
        except (TypeError, ValueError):
            outside = ""
        else:
            column = data[:, i]
            outside = ": %d of the %d cleaned samples lie outside them" % (
                int(((column <= lower) | (column >= upper)).sum()), len(column))
        lines.append("Stored limits skipped: P%d %s %s (%s). The limit check, get_data.is_number, takes"
                     % (i + 1, point.get("Description", point["PointId"]), stored_limits(point),
                        limit_check(point)[1]))
        lines.append("  whole numbers only, so the cleaning leaves P%d unlimited%s." % (i + 1, outside))
    return lines or ["Every stored limit of a point whose limit is on is applied."]


def axes_wanted(model_info):
    """The record's k, or DEFAULT_AXES when it gives none; and where it came from."""
    k = model_info.get("k") if isinstance(model_info, dict) else None
    if isinstance(k, int) and not isinstance(k, bool) and k > 0:
        return k, "the record's para.Model_info k"
    return DEFAULT_AXES, "the record gives no k; %d by default" % DEFAULT_AXES


def label(point, i, cjk):
    unit = point.get("unit") or ""
    name = "P%d %s" % (i + 1, point.get("Description", "")) if cjk else "P%d" % (i + 1)
    return name + ("\n(%s)" % unit if unit else "")


def plot(path, record, data, axes, varying, counts, k_source):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib import font_manager

    points = record["pointInfo"]
    periods = record["trainTime"]
    # Chinese descriptions need a font with CJK glyphs; without one the
    # points are labelled P1, P2, ... (the report lists them).
    cjk = [f.name for f in font_manager.fontManager.ttflist
           if any(k in f.name for k in ("CJK", "WenQuanYi", "Hei", "Droid Sans Fallback"))]
    if cjk:
        plt.rcParams["font.sans-serif"] = [cjk[0]] + plt.rcParams["font.sans-serif"]
    labels = [label(p, i, bool(cjk)) for i, p in enumerate(points)]
    joins = list(np.cumsum(counts)[:-1]) if counts else []
    starts = [0] + joins

    n = len(points)
    fig = plt.figure(figsize=(14, max(6.5, 1.4 * n)))
    grid = fig.add_gridspec(n, 2, width_ratios=[2.4, 1], hspace=0.32, wspace=0.3)
    for i, point in enumerate(points):
        ax = fig.add_subplot(grid[i, 0])
        ax.plot(data[:, i], lw=0.8, color="C%d" % (i % 10))
        ax.set_ylabel(labels[i], rotation=0, ha="right", va="center", fontsize=9)
        ax.tick_params(labelsize=7)
        ax.set_xlim(0, max(data.shape[0] - 1, 1))
        for x in joins:
            ax.axvline(x - 0.5, color="0.3", lw=0.9, ls="--")
        applied, reason = limit_check(point)
        if applied:
            note, colour = "limits %s applied" % stored_limits(point), "0.35"
        elif point.get("limit") is True:
            note, colour = "stored limits %s skipped: %s" % (stored_limits(point), reason), "C3"
            for bound in (point.get("Lower"), point.get("Upper")):
                if isinstance(bound, (int, float)) and not isinstance(bound, bool):
                    ax.axhline(bound, color="C3", lw=0.8, ls=":")
        else:
            note, colour = "no limits (%s)" % reason, "0.35"
        ax.text(1.0, 1.02, note, transform=ax.transAxes, ha="right", va="bottom", fontsize=7.5, color=colour)
        if i == 0:
            ax.set_title("Model %s: %d cleaned samples from %d training periods, one after another"
                         % (record.get("model_id", ""), data.shape[0], len(periods)), pad=14)
        if i < n - 1:
            ax.set_xticklabels([])
        else:
            for start, count, t in zip(starts, counts, periods):
                ax.text(start + count / 2, -0.42, "%s .. %s" % (t["st"][:16], t["et"][:16]),
                        transform=ax.get_xaxis_transform(), ha="center", va="top", fontsize=7.5)
            ax.set_xlabel("sample after cleaning; dashed lines: where one training period ends and the next"
                          " begins; red dotted: stored limits that the cleaning skips", fontsize=8, labelpad=20)
    ax = fig.add_subplot(grid[:, 1])
    names = [labels[i].replace("\n", " ") for i in varying]
    y = np.arange(len(names))
    height = 0.8 / max(axes.shape[1], 1)
    for j in range(axes.shape[1]):
        ax.barh(y + (j - (axes.shape[1] - 1) / 2) * height, axes[:, j], height, label="axis %d" % (j + 1))
    ax.set_yticks(y)
    ax.set_yticklabels(names, fontsize=8)
    ax.invert_yaxis()
    ax.axvline(0, color="k", lw=0.5)
    ax.set_xlabel("loading (standardised points)", fontsize=8)
    ax.set_title("Loadings of the %d leading principal axes\n(k = %d: %s)"
                 % (axes.shape[1], axes.shape[1], k_source), fontsize=10)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.06), ncol=max(axes.shape[1], 1), fontsize=8)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_id", type=int)
    parser.add_argument("--plot", metavar="PNG", help="save a plot of the data and the axes")
    args = parser.parse_args()

    started = time.perf_counter()
    data, _ = get_data.get_clean_data_from_vumo_condition(args.model_id)
    took = time.perf_counter() - started
    record = get_data.get_model_info(args.model_id, model=True)
    record.setdefault("model_id", args.model_id)
    points = record["pointInfo"]
    print("Model %d: %s" % (args.model_id, record.get("modelName", "")))
    print("Points and the stored limits that the cleaning applies:")
    print(table(["", "PointId", "Description", "unit", "stored limits", "applied"],
                [["P%d" % (i + 1), p["PointId"], p.get("Description", ""), p.get("unit", ""),
                  stored_limits(p), "yes" if applied else "no: " + reason]
                 for i, p in enumerate(points) for applied, reason in [limit_check(p)]]))

    counts = period_counts(args.model_id, record)
    print("Training periods (sampled every %s s) and the samples cleaning keeps in each:" % record["sampling"])
    print(table(["start", "end", "kept", "first sample"],
                [[t["st"], t["et"], count, start + 1]
                 for t, count, start in zip(record["trainTime"], counts, [0] + list(np.cumsum(counts)))]))
    if sum(counts) != data.shape[0]:
        print("The periods one at a time keep %d samples, all at once %d: the joins are not marked."
              % (sum(counts), data.shape[0]))
        counts = []

    same, before, after = get_data.clean_clean_data(info_record(record), interval_use=True)
    print("Samples before cleaning: %d, after: %d (%.1f%% kept)"
          % (before, after, 100.0 * after / before if before else 0.0))
    print("Cleaned data by the model id alone: %d samples x %d points in %.0f ms (record,"
          " query and reply); from the info record: the %s"
          % (data.shape[0], data.shape[1], took * 1000,
             "same samples" if np.array_equal(same, data) else "DIFFERENT samples"))

    for line in skipped_report(points, data):
        print(line)

    chosen = [p["Description"] for p in points[:2]]
    _, selected = get_data.get_clean_data_from_vumo_condition(args.model_id,
                                                              points_description=chosen)
    print("Columns chosen by description %s: %d x %d"
          % (" and ".join(chosen), selected.shape[0], selected.shape[1]))
    if data.shape[0] == 0:
        print("No sample passed the cleaning; nothing to analyse.")
        return

    print("Per-point ranges of the cleaned data:")
    print(table(["", "Description", "unit", "min", "mean", "max"],
                [["P%d" % (i + 1), p.get("Description", ""), p.get("unit", ""), float(data[:, i].min()),
                  float(data[:, i].mean()), float(data[:, i].max())]
                 for i, p in enumerate(points)]))

    varying = [i for i in range(data.shape[1]) if data[:, i].std() > 0]
    for i in sorted(set(range(data.shape[1])) - set(varying)):
        print("P%d (%s) is constant in the cleaned data; it is left out of the axes."
              % (i + 1, points[i].get("Description", "")))
    k, k_source = axes_wanted(get_data.get_model_info(args.model_id))
    axes = get_data.get_k_vector(data[:, varying], k)
    print("Leading principal axes, k = %d (%s); loadings of the standardised points:" % (k, k_source))
    print(table(["", "Description"] + ["axis %d" % (j + 1) for j in range(axes.shape[1])],
                [["P%d" % (i + 1), points[i].get("Description", "")] + [float(v) for v in row]
                 for i, row in zip(varying, axes)]))

    if args.plot:
        plot(args.plot, record, data, axes, varying, counts, k_source)
        print("Plot saved: %s" % args.plot)


if __name__ == "__main__":
    refuse_example_settings()
    main()
