"""Reads a FITS file with astropy, turning every warning into an error,
and prints each card as KEY<tab>value, then the pixel shape and sum."""
import sys
import warnings

warnings.simplefilter("error")

from astropy.io import fits  # noqa: E402

with fits.open(sys.argv[1], mode="readonly") as hdul:
    hdul.verify("exception")
    hdu = hdul[0]
    for card in hdu.header.cards:
        print(f"{card.keyword}\t{card.value}")
    data = hdu.data
    if data is not None:
        print(f"SHAPE\t{data.shape[0]}x{data.shape[1]}")
        print(f"SUM\t{int(data.astype('int64').sum())}")
        print(f"FIRST\t{int(data[0, 0])}")
        print(f"LAST\t{int(data[-1, -1])}")
        print(f"MIN\t{int(data.min())}")
        print(f"MAX\t{int(data.max())}")
