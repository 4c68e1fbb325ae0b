package android.graphics;

// Stand-in of the platform's SurfaceTexture, for the native's signature.
public class SurfaceTexture {
}
