import { Stack } from 'expo-router';
import { StatusBar } from 'expo-status-bar';

export default function Layout() {
  return (
    <>
      <StatusBar style="light" />
      <Stack
        screenOptions={{
          headerStyle: { backgroundColor: '#101426' },
          headerTintColor: '#f5f3ff',
          contentStyle: { backgroundColor: '#101426' },
        }}
      />
    </>
  );
}
