package android.view;

// Stand-in of the platform's Surface: the native handle and its lock.
public class Surface {
    public long mNativeObject;
    public final Object mLock = new Object();

    public Surface(long nativeObject) {
        mNativeObject = nativeObject;
    }
}
