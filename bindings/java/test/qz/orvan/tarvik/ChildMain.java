package qz.orvan.tarvik;

/** Runs one base-class case in a process of its own, so its standard output can be read. */
final class ChildMain {
	private ChildMain() {}

	public static void main(String[] args) {
		try (TarvikModel model = Fixtures.model()) {
			switch (args[0]) {
			case "base": {
				TarvikIO io = new TarvikIO();
				model.label(io);
				System.out.println("pieces=0");
				io.close();
				break;
			}
			case "appendOnly": {
				class AppendOnly extends TarvikIO {
					int pieces;

					@Override
					public void append(String text) {
						pieces++;
					}
				}
				AppendOnly io = new AppendOnly();
				model.label(io);
				System.out.println("pieces=" + io.pieces);
				io.close();
				break;
			}
			case "explicit": {
				try (Fixtures.Lines io = new Fixtures.Lines("never")) {
					System.out.println(
					    TarvikJNI.TarvikIO_readlineSwigExplicitTarvikIO(
					        io.cPtr(), io));
				}
				break;
			}
			default:
				throw new IllegalArgumentException(args[0]);
			}
		}
		System.out.flush();
	}
}
