package android.media;

public class MediaCrypto {}
