# Turns the viewer page into a C++ source holding its bytes, so the program
# (Linux and Windows alike) writes out exactly the file in the tree.
#   cmake -DIN=index.html -DOUT=ViewerPage.cpp -P Embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.new"
  "// Made from recorder/viewer/index.html by Embed.cmake; not to be edited.\n"
  "#include <cstddef>\n"
  "extern const unsigned char NetcamViewerPage[];\n"
  "extern const std::size_t NetcamViewerPageSize;\n"
  "const unsigned char NetcamViewerPage[] = {\n${bytes}0};\n"
  "const std::size_t NetcamViewerPageSize = ${size};\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
