import { CameraView, useCameraPermissions } from 'expo-camera';
import * as MediaLibrary from 'expo-media-library';
import { StatusBar } from 'expo-status-bar';
import { useRef, useState } from 'react';
import { Image, Pressable, StyleSheet, Text, View } from 'react-native';

import { filters, stickers } from './filters';

export default function App() {
  const [permission, requestPermission] = useCameraPermissions();
  const camera = useRef(null);
  const [photo, setPhoto] = useState(null);
  const [filter, setFilter] = useState(0);
  const [sticker, setSticker] = useState(0);
  const [facing, setFacing] = useState('front');
  const [message, setMessage] = useState('');

  if (!permission) return <View style={styles.screen} />;
  if (!permission.granted) {
    return (
      <View style={[styles.screen, styles.center]}>
        <Text style={styles.text}>Photo Booth needs the camera to take your photo.</Text>
        <Button label="Allow the camera" onPress={requestPermission} />
      </View>
    );
  }

  const take = async () => {
    const shot = await camera.current?.takePictureAsync({ quality: 0.8 });
    if (shot) setPhoto(shot.uri);
  };
  const save = async () => {
    const { granted } = await MediaLibrary.requestPermissionsAsync(true);
    if (!granted) return setMessage('Allow saving to photos in the settings.');
    await MediaLibrary.saveToLibraryAsync(photo);
    setMessage('Saved to your photos.');
  };

  const overlay = (
    <>
      <View pointerEvents="none" style={[StyleSheet.absoluteFill, { backgroundColor: filters[filter].tint }]} />
      {stickers[sticker] ? <Text style={styles.sticker}>{stickers[sticker]}</Text> : null}
    </>
  );

  return (
    <View style={styles.screen}>
      <StatusBar style="light" />
      <View style={styles.frame}>
        {photo ? (
          <Image source={{ uri: photo }} style={StyleSheet.absoluteFill} />
        ) : (
          <CameraView ref={camera} style={StyleSheet.absoluteFill} facing={facing} />
        )}
        {overlay}
      </View>
      <View style={styles.row}>
        {filters.map((f, i) => (
          <Chip key={f.name} label={f.name} on={i === filter} onPress={() => setFilter(i)} />
        ))}
      </View>
      <View style={styles.row}>
        {stickers.map((s, i) => (
          <Chip key={i} label={s || 'No face'} on={i === sticker} onPress={() => setSticker(i)} />
        ))}
      </View>
      <View style={styles.row}>
        {photo ? (
          <>
            <Button label="Again" onPress={() => { setPhoto(null); setMessage(''); }} />
            <Button label="Save" onPress={save} />
          </>
        ) : (
          <>
            <Button label="Flip" onPress={() => setFacing(facing === 'front' ? 'back' : 'front')} />
            <Button label="Take photo" onPress={take} />
          </>
        )}
      </View>
      {message ? <Text style={styles.text}>{message}</Text> : null}
    </View>
  );
}

function Button({ label, onPress }) {
  return (
    <Pressable style={styles.button} onPress={onPress}>
      <Text style={styles.buttonText}>{label}</Text>
    </Pressable>
  );
}

function Chip({ label, on, onPress }) {
  return (
    <Pressable style={[styles.chip, on && styles.chipOn]} onPress={onPress}>
      <Text style={styles.text}>{label}</Text>
    </Pressable>
  );
}

const styles = StyleSheet.create({
  screen: { flex: 1, backgroundColor: '#111', paddingTop: 56, paddingHorizontal: 16, gap: 12 },
  center: { justifyContent: 'center', alignItems: 'center' },
  frame: { aspectRatio: 3 / 4, borderRadius: 20, overflow: 'hidden', backgroundColor: '#000' },
  sticker: { position: 'absolute', top: '30%', alignSelf: 'center', fontSize: 120 },
  row: { flexDirection: 'row', flexWrap: 'wrap', gap: 8, justifyContent: 'center' },
  chip: { paddingVertical: 6, paddingHorizontal: 12, borderRadius: 999, backgroundColor: '#222' },
  chipOn: { backgroundColor: '#555' },
  button: { backgroundColor: '#f5f5f5', paddingVertical: 12, paddingHorizontal: 24, borderRadius: 12 },
  buttonText: { color: '#111', fontSize: 16, fontWeight: '600' },
  text: { color: '#f5f5f5', fontSize: 15, textAlign: 'center' },
});
