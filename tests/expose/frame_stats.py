"""Reads a FITS image with astropy and prints, as KEY<tab>value, what numpy
makes of its pixels: the median, 1.4826 times the median absolute
deviation, the minimum and maximum, and the pixels at or above the level
given as the second argument; then the NSATPIX and SATURATE cards when
the header has them."""
import sys
import warnings

warnings.simplefilter("error")

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402

with fits.open(sys.argv[1], mode="readonly") as hdul:
    hdul.verify("exception")
    hdu = hdul[0]
    data = hdu.data.astype(np.float64)
    median = np.median(data)
    print(f"MEDIAN\t{median!r}")
    print(f"SIGMA\t{1.4826 * np.median(np.abs(data - median))!r}")
    print(f"MIN\t{int(data.min())}")
    print(f"MAX\t{int(data.max())}")
    if len(sys.argv) > 2:
        print(f"ATLEAST\t{int((data >= float(sys.argv[2])).sum())}")
    for key in ("NSATPIX", "SATURATE"):
        if key in hdu.header:
            print(f"{key}\t{hdu.header[key]}")
