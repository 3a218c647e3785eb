/* The floor of `kovra workflow lint` on a large file: read the file, then run libfyaml's event
   parser over it with the reader's settings, and do nothing with the events. Exit status 1 when
   the file cannot be read or does not parse.
   Usage: kovra-bench-fyaml FILE */
#include <libfyaml.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kovra-bench-fyaml FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = malloc(size > 0 ? (size_t)size : 1);
  if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);

  struct fy_parse_cfg config = {0};
  config.flags = FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                 FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_SLOPPY_FLOW_INDENTATION;
  struct fy_parser* parser = fy_parser_create(&config);
  if (parser == NULL || fy_parser_set_string(parser, text, (size_t)size) != 0) return 1;
  long events = 0;
  struct fy_event* event;
  while ((event = fy_parser_parse(parser)) != NULL) {
    ++events;
    fy_parser_event_free(parser, event);
  }
  int failed = fy_parser_get_stream_error(parser);
  fy_parser_destroy(parser);
  free(text);
  return failed || events == 0 ? 1 : 0;
}
