"""A model's cleaned training data, its ranges and its leading principal axes.

    python training_data.py 1922 [--plot training.png]

The cleaning service reads the model's points over its training periods,
drops samples outside the limits or the alarm condition and samples where a
sensor is stuck, and returns the rest.  The same data is fetched twice: by
the model's id alone, and from an info record built out of the model's
record, which also gives the sample counts before and after cleaning.
"""

import argparse
import time

import numpy as np

import get_data
from _table import table

AXES = 3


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


def plot(path, points, data, axes, varying):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib import font_manager

    # Chinese descriptions need a font with CJK glyphs; without one the
    # points are labelled P1, P2, ... (the report lists them).
    cjk = [f.name for f in font_manager.fontManager.ttflist
           if any(k in f.name for k in ("CJK", "WenQuanYi", "Hei", "Droid Sans Fallback"))]
    if cjk:
        plt.rcParams["font.sans-serif"] = [cjk[0]] + plt.rcParams["font.sans-serif"]
        labels = [p["Description"] for p in points]
    else:
        labels = ["P%d" % (i + 1) for i in range(len(points))]

    n = len(points)
    fig = plt.figure(figsize=(13, max(6, 1.3 * n)))
    grid = fig.add_gridspec(n, 2, width_ratios=[2.2, 1], hspace=0.15, wspace=0.25)
    for i in range(n):
        ax = fig.add_subplot(grid[i, 0])
        ax.plot(data[:, i], lw=0.8, color="C%d" % (i % 10))
        ax.set_ylabel(labels[i], rotation=0, ha="right", va="center")
        ax.tick_params(labelsize=7)
        if i == 0:
            ax.set_title("Cleaned training data: %d samples, training periods one after another"
                         % data.shape[0])
        if i < n - 1:
            ax.set_xticklabels([])
        else:
            ax.set_xlabel("sample after cleaning")
    ax = fig.add_subplot(grid[:, 1])
    names = [labels[i] for i in varying]
    y = np.arange(len(names))
    height = 0.8 / axes.shape[1]
    for j in range(axes.shape[1]):
        ax.barh(y + (j - (axes.shape[1] - 1) / 2) * height, axes[:, j], height, label="axis %d" % (j + 1))
    ax.set_yticks(y)
    ax.set_yticklabels(names)
    ax.invert_yaxis()
    ax.axvline(0, color="k", lw=0.5)
    ax.set_title("Loadings of the leading principal axes")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.03), ncol=axes.shape[1], fontsize=8)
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
    points = record["pointInfo"]
    print("Model %d: %s" % (args.model_id, record.get("modelName", "")))
    print("Points:")
    print(table(["", "PointId", "Description"],
                [["P%d" % (i + 1), p["PointId"], p.get("Description", "")]
                 for i, p in enumerate(points)]))
    print("Training periods (sampled every %s s):" % record["sampling"])
    print(table(["start", "end"], [[t["st"], t["et"]] for t in record["trainTime"]]))

    same, before, after = get_data.clean_clean_data(info_record(record), interval_use=True)
    print("Samples before cleaning: %d, after: %d (%.1f%% kept)"
          % (before, after, 100.0 * after / before if before else 0.0))
    print("Cleaned data by the model id alone: %d samples x %d points in %.0f ms (record,"
          " query and reply); from the info record: the %s"
          % (data.shape[0], data.shape[1], took * 1000,
             "same samples" if np.array_equal(same, data) else "DIFFERENT samples"))

    chosen = [p["Description"] for p in points[:2]]
    _, selected = get_data.get_clean_data_from_vumo_condition(args.model_id,
                                                              points_description=chosen)
    print("Columns chosen by description %s: %d x %d"
          % (" and ".join(chosen), selected.shape[0], selected.shape[1]))
    if data.shape[0] == 0:
        print("No sample passed the cleaning; nothing to analyse.")
        return

    print("Per-point ranges of the cleaned data:")
    print(table(["", "Description", "min", "mean", "max"],
                [["P%d" % (i + 1), p.get("Description", ""), float(data[:, i].min()),
                  float(data[:, i].mean()), float(data[:, i].max())]
                 for i, p in enumerate(points)]))

    varying = [i for i in range(data.shape[1]) if data[:, i].std() > 0]
    for i in sorted(set(range(data.shape[1])) - set(varying)):
        print("P%d (%s) is constant in the cleaned data; it is left out of the axes."
              % (i + 1, points[i].get("Description", "")))
    axes = get_data.get_k_vector(data[:, varying], AXES)
    print("Leading principal axes (loadings of the standardised points):")
    print(table(["", "Description"] + ["axis %d" % (j + 1) for j in range(axes.shape[1])],
                [["P%d" % (i + 1), points[i].get("Description", "")] + [float(v) for v in row]
                 for i, row in zip(varying, axes)]))

    if args.plot:
        plot(args.plot, points, data, axes, varying)
        print("Plot saved: %s" % args.plot)


if __name__ == "__main__":
    main()
