"""Reads every image a script wrote into a folder with astropy and prints,
as NAME.KEY<tab>value, the cards that say where each came from; FILES is
every entry of the folder, hidden ones too, in order."""
import os
import sys
import warnings

warnings.simplefilter("error")

from astropy.io import fits  # noqa: E402

folder = sys.argv[1]
names = sorted(os.listdir(folder))
print("FILES\t" + ",".join(names))
for name in names:
    if name.startswith("."):
        continue
    with fits.open(os.path.join(folder, name), mode="readonly") as hdul:
        hdul.verify("exception")
        header = hdul[0].header
        # The data must be there whole: astropy reads all of it.
        print(f"{name}.SHAPE\t{'x'.join(str(n) for n in hdul[0].data.shape)}")
        for key in ("VKSFILE", "VKSLINE", "VKSFRAME", "OBJECT", "NCOADDS", "EXPTIME",
                    "SATURATE"):
            if key in header:
                print(f"{name}.{key}\t{header[key]}")
