#!/bin/sh
# Doxygen's input filter for the Markdown pages (FILTER_PATTERNS in
# Doxyfile.in): makes the links that GitHub resolves resolve in the HTML
# reference too, line for line (Doxygen's warnings keep their line numbers).
#
#   sh docs/doxygen-filter.sh FILE.md
#
# - Each heading below the title gets the label <page>_<slug>, the slug as
#   GitHub makes it (lower case, punctuation dropped, blanks as '_' rather
#   than '-': a label takes no '-'), so that "doc.md#slug" has a target.
#   Not in CHANGELOG.md, whose "### Added" and "### Changed" come again with
#   each release (a label used twice fails the docs).
# - A link to "[docs/]doc.md#slug" becomes "@ref doc_slug".
# - A link to a public header becomes "@ref Header.h", its file page.
# - A link to a file under examples/ keeps only the file's name: Doxyfile.in
#   copies those files next to the pages (HTML_EXTRA_FILES).
# - An image under img/ keeps only its name: Doxygen copies the images it
#   finds in IMAGE_PATH (docs/img) next to the pages.
page=$(basename "$1" .md | tr 'A-Z' 'a-z')
headings='^##+ '
[ "$page" != changelog ] || headings='^$.'
exec sed -E \
  -e "/${headings}/{
        h
        s/^#+ +//
        s/.*/\\L&/
        s/[^a-z0-9 _-]//g
        s/[ -]/_/g
        s/^/${page}_/
        x
        G
        s/\\n(.*)/ {#\\1}/
      }" \
  -e 's%\]\((docs/)?([A-Za-z0-9_-]+)\.md#([a-z0-9_-]+)\)%](@ref \L\2_\3)%g' \
  -e ':dash' -e 's%(\]\(@ref [a-z0-9_]*)-%\1_%' -e 't dash' \
  -e 's%\]\((fm_schedule|common_log)/include/[a-z_]+/([A-Za-z0-9_]+\.h)\)%](@ref \2)%g' \
  -e 's%\]\(examples/([^)]*/)?([^/)]+)\)%](\2)%g' \
  -e 's%\]\(img/([^)]+)\)%](\1)%g' \
  "$1"
