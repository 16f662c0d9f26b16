package qz.orvan.tarvik;

/** Defined again as a hidden class, which no class loader can find by name. */
class HiddenBoom extends RuntimeException {
	HiddenBoom(String msg) {
		super(msg);
	}
}
