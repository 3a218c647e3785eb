# Turns the completion scripts that kovra-docgen wrote into a C++ source, so that
# `kovra completion SHELL` prints the very text the build installs:
#   cmake -DOUT=file.cpp -DDOCS_DIR=dir -P embed_completions.cmake
# defines kovra::completionScript (src/cli/completion_scripts.hpp).
set(body "// Generated from kovra-docgen's completion scripts; do not edit.\n")
string(APPEND body "#include \"cli/completion_scripts.hpp\"\n\nnamespace kovra {\n\nnamespace {\n")
set(lookup "")
foreach(pair "bash:kovra.bash" "zsh:_kovra" "fish:kovra.fish")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 shell)
  list(GET pair 1 file)
  file(READ "${DOCS_DIR}/${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char k_${shell}[] = {${bytes}};\n")
  string(APPEND lookup "  if (shell == \"${shell}\") return {k_${shell}, sizeof k_${shell}};\n")
endforeach()
string(APPEND body "\n}  // namespace\n\nstd::string_view completionScript(std::string_view shell) {\n")
string(APPEND body "${lookup}  return {};\n}\n\n}  // namespace kovra\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
