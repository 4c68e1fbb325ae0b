package android.os;

import java.io.File;

// Stand-in: the external storage directory is what the test sets.
public class Environment {
    public static String externalStorage = "/sdcard";

    public static File getExternalStorageDirectory() {
        return new File(externalStorage);
    }
}
