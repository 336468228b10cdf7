#!/bin/bash
# Draws TalvekUI's images (our own simple artwork) with ImageMagick into this
# folder: the toolbar and panel images, their greyed faces, the explorer's
# tree images and the window icons. Run it again after changing a drawing.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p icons/main icons/explorer icons/app

# draw <file> <size> <colour> <ImageMagick drawing in a 32x32 frame>
draw() {
    local file=$1 size=$2 colour=$3 shape=$4
    convert -size 32x32 xc:none -fill "$colour" -stroke '#202020' -strokewidth 1.5 \
        -draw "$shape" -resize "${size}x${size}" -strip "PNG32:$file"
}
grey() {
    convert "$1" -colorspace Gray -channel A -evaluate multiply 0.45 +channel -strip "PNG32:$2"
}

main=32
draw icons/main/new.png $main '#3c9a3c' 'rectangle 8,4 24,28 line 16,10 16,22 line 10,16 22,16'
draw icons/main/edit.png $main '#d9a428' 'polygon 6,26 10,18 24,4 28,8 14,22'
draw icons/main/delete.png $main '#c83c3c' 'rectangle 9,9 23,28 rectangle 6,5 26,9'
draw icons/main/mount.png $main '#2f74c0' 'rectangle 4,18 28,28 polygon 16,3 25,14 7,14'
draw icons/main/unmount.png $main '#7a52b8' 'rectangle 4,4 28,14 polygon 16,29 25,18 7,18'
draw icons/main/explore.png $main '#2aa3a3' 'circle 13,13 13,4 line 19,19 28,28'
draw icons/main/optimize.png $main '#e07b22' 'rectangle 5,18 10,28 rectangle 13,11 18,28 rectangle 21,4 26,28'
draw icons/main/import.png $main '#4a8f5c' 'rectangle 4,16 28,28 polygon 16,16 24,7 19,7 19,2 13,2 13,7 8,7'
draw icons/main/export.png $main '#8f6a4a' 'rectangle 4,16 28,28 polygon 16,2 24,11 19,11 19,16 13,16 13,11 8,11'
draw icons/main/settings.png $main '#6b6b6b' 'circle 16,16 16,5 circle 16,16 16,12'
draw icons/main/help.png $main '#3a6fd8' 'circle 16,16 16,3 text 12,22 "?"'
draw icons/main/show_log.png $main '#5a5a8c' 'rectangle 6,3 26,29 line 10,9 22,9 line 10,15 22,15 line 10,21 18,21'

ex=24
draw icons/explorer/usage.png $ex '#e0a030' 'circle 16,16 16,4 polygon 16,16 16,4 28,16'
draw icons/explorer/move.png $ex '#2f74c0' 'polygon 4,12 18,12 18,5 28,16 18,27 18,20 4,20'
draw icons/explorer/release.png $ex '#7a52b8' 'rectangle 4,8 16,26 polygon 18,17 24,11 24,14 29,14 29,20 24,20 24,23'
draw icons/explorer/delete.png $ex '#c83c3c' 'line 6,6 26,26 line 26,6 6,26 rectangle 12,12 20,20'
draw icons/explorer/optimize.png $ex '#e07b22' 'rectangle 5,18 10,28 rectangle 13,11 18,28 rectangle 21,4 26,28'

tree=16
draw icons/explorer/disk.png $tree '#8a8a8a' 'roundrectangle 3,8 29,24 4,4 circle 23,16 23,19'
draw icons/explorer/file.png $tree '#f4f4f4' 'polygon 7,3 20,3 26,9 26,29 7,29'
draw icons/explorer/folder.png $tree '#e8c24a' 'polygon 3,8 12,8 15,11 29,11 29,27 3,27'
draw icons/explorer/folder_open.png $tree '#f0d270' 'polygon 3,8 12,8 15,11 26,11 26,15 8,15 3,27 24,27 30,15 26,15'

for name in new edit delete mount unmount explore optimize import export settings help; do
    grey icons/main/$name.png icons/main/${name}_greyed.png
done
for name in usage move release delete optimize; do
    grey icons/explorer/$name.png icons/explorer/${name}_greyed.png
done

for size in 16 32; do
    draw icons/app/talvek$size.png $size '#2f74c0' 'roundrectangle 2,2 30,30 6,6 rectangle 8,8 14,24 rectangle 18,8 24,24'
done
# The About page's logo.
draw icons/app/about.png 64 '#2f74c0' 'roundrectangle 2,2 30,30 6,6 rectangle 8,8 14,24 rectangle 18,8 24,24'
