// Labels a UTF-8 data file with a model through the Java binding:
//     java -cp PREFIX/share/java/tarvik.jar -Djava.library.path=PREFIX/lib Chunk.java MODEL DATA
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import qz.orvan.tarvik.Tagger;

public class Chunk {
	public static void main(String[] args) throws Exception {
		if (args.length != 2) {
			System.err.println("usage: java Chunk.java MODEL DATA");
			System.exit(2);
		}
		try (Tagger tagger = Tagger.load(Path.of(args[0]));
		     var lines = Files.lines(Path.of(args[1]), StandardCharsets.UTF_8)) {
			tagger.label(lines, System.out::println);
		}
	}
}
