/* Labels data with a model through the public header, as `tarvik label -m MODEL` does.
 *
 *     cc label.c $(pkg-config --cflags --libs tarvik) -o label
 *     ./label chunker.mdl test.txt
 */
#include <stdio.h>

#include <tarvik/tarvik.h>

int main(int argc, char *argv[]) {
	if (argc < 2 || argc > 3) {
		fprintf(stderr, "usage: %s MODEL [DATA]\n", argv[0]);
		return 2;
	}
	FILE *in = stdin;
	if (argc == 3 && (in = fopen(argv[2], "r")) == NULL) {
		perror(argv[2]);
		return 1;
	}
	tarvik_model *model;
	int rc = tarvik_load(argv[1], NULL, &model);
	if (rc == TARVIK_OK) {
		rc = tarvik_label_file(model, in, stdout);
		tarvik_model_free(model);
	}
	if (rc != TARVIK_OK)
		fprintf(stderr, "error: %s\n", tarvik_error_message());
	if (in != stdin)
		fclose(in);
	return rc == TARVIK_OK ? 0 : 1;
}
