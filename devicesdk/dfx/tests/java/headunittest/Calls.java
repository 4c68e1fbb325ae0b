package headunittest;

import java.util.ArrayList;
import java.util.List;

// What the library called on the host's stand-ins, one line a call.
public class Calls {
    private static final List<String> recent = new ArrayList<>();
    private static final List<String> all = new ArrayList<>();

    public static synchronized void add(String line) {
        recent.add(line);
        all.add(line);
    }

    // The lines since the last take.
    public static synchronized String take() {
        String text = recent.isEmpty() ? "" : String.join("\n", recent) + "\n";
        recent.clear();
        return text;
    }

    // Every line of the process.
    public static synchronized String all() {
        return all.isEmpty() ? "" : String.join("\n", all) + "\n";
    }
}
