"""A sphinx-gallery image scraper for the demos, which write their pictures as PNG files (and
close their figures): a PNG a code block leaves in the working folder is that block's picture."""

import glob
import shutil

from sphinx_gallery.scrapers import figure_rst


def scrape_pngs(block, block_vars, gallery_conf):
    names = []
    for png in sorted(glob.glob("*.png")):
        target = next(block_vars["image_path_iterator"])
        shutil.move(png, target)
        names.append(target)
    return figure_rst(names, gallery_conf["src_dir"])
