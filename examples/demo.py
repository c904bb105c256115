"""A short tour of yx on real work.

1. yx.rolling_median and yx.rolling_mad clean a noisy signal: outliers flagged outside
   median +- 3 * deviation (scale="normal"), a PNG plot and a printed summary.
2. yx.KNeighborsClassifier classifies scikit-learn's bundled handwritten digits by nearest
   neighbours under every metric, beside scikit-learn's on the same split.

    python3 examples/demo.py [--quick] [--outdir DIR]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import digits_demo  # noqa: E402
import signal_demo  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help="small sizes and a few metrics (a second or two)"
    )
    parser.add_argument(
        "--outdir",
        default=os.path.join(os.path.dirname(HERE), "build", "demo"),
        help="where the picture goes (default: build/demo)",
    )
    args = parser.parse_args(argv)

    os.makedirs(args.outdir, exist_ok=True)
    png = os.path.join(args.outdir, "rollmid_outliers.png")

    print("== yx.rolling_median, yx.rolling_mad: cleaning a noisy signal")
    n = 3000 if args.quick else 6000
    lines, _ = signal_demo.run(n=n, k=51, png=png)
    print("\n".join(lines))
    print(f"picture: {png}")

    print()
    print("== yx.KNeighborsClassifier: nearest-neighbour classification of handwritten digits")
    lines, _ = digits_demo.run(quick=args.quick)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
