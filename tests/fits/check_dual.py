"""Reads a dual-image FITS file with astropy and compares every pixel with
the signal read minus the reset read, both given as raw files of 16-bit
big-endian counts. Prints the counts it finds, one KEY<tab>value a line."""
import sys
import warnings

warnings.simplefilter("error")

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402

path, reset_path, signal_path = sys.argv[1:4]
reset = np.fromfile(reset_path, dtype=">u2").astype(np.int64)
signal = np.fromfile(signal_path, dtype=">u2").astype(np.int64)
with fits.open(path, mode="readonly") as hdul:
    hdul.verify("exception")
    data = hdul[0].data.astype(np.int64).ravel()
    print(f"BITPIX\t{hdul[0].header['BITPIX']}")
want = signal - reset
print(f"PIXELS\t{data.size}")
print(f"DIFFER\t{int(np.count_nonzero(data != want))}")
print(f"WANT_ABOVE_32767\t{int(np.count_nonzero(want > 32767))}")
print(f"NEGATIVE\t{int(np.count_nonzero(data < 0))}")
print(f"MIN\t{int(data.min())}")
print(f"MAX\t{int(data.max())}")
