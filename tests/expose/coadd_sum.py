"""Reads a coadded FITS image and the single frames it should be the sum
of with astropy, and prints as KEY<tab>value whether numpy finds it their
sum (EQUAL), the largest difference, and the coadded file's BITPIX,
NCOADDS, ITIME, EXPTIME and NSATPIX."""
import sys
import warnings

warnings.simplefilter("error")

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402

with fits.open(sys.argv[1], mode="readonly") as hdul:
    hdul.verify("exception")
    coadd = hdul[0].data.astype(np.int64)
    header = hdul[0].header
    total = np.zeros_like(coadd)
    for path in sys.argv[2:]:
        with fits.open(path, mode="readonly") as single:
            total += single[0].data.astype(np.int64)
    print(f"EQUAL\t{bool(np.array_equal(coadd, total))}")
    print(f"MAXDIFF\t{int(np.abs(coadd - total).max())}")
    for key in ("BITPIX", "NCOADDS", "ITIME", "EXPTIME", "NSATPIX", "SATURATE"):
        if key in header:
            print(f"{key}\t{header[key]}")
